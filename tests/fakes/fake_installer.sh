#!/bin/sh
# Stands in for the product's installer in the self-updater's tests. Each run appends one line to
# $FAKE_INSTALLER_RECORD: "args=" and its arguments joined by spaces ("args=/S", "args="). Then, as told:
#   FAKE_INSTALLER_SLEEP       seconds to wait first (a hung installer)
#   FAKE_INSTALLER_APP         the application file to write: a small program carrying the version marker
#                              $FAKE_INSTALLER_VERSION, which appends "started argc=N" to $FAKE_APP_RECORD when
#                              run, with the Node.js runtime and npm beside it (runtime/node/node, runtime/node/npm)
#   FAKE_INSTALLER_WRITE_ON    silent (only the /S run writes it), interactive (only the run without arguments)
#                              or always (the default)
#   FAKE_INSTALLER_RUNTIME     0: the application without the runtime beside it
#   FAKE_INSTALLER_CHECK_FILE  a path whose presence during the run is recorded ("exists=PATH" or "missing=PATH")
#   FAKE_INSTALLER_EXIT        the exit code of every run (default 0); FAKE_INSTALLER_SILENT_EXIT overrides it for
#                              the /S run
if [ -n "${FAKE_INSTALLER_RECORD:-}" ]; then
    printf 'args=%s\n' "$*" >>"$FAKE_INSTALLER_RECORD"
fi
if [ -n "${FAKE_INSTALLER_CHECK_FILE:-}" ] && [ -n "${FAKE_INSTALLER_RECORD:-}" ]; then
    if [ -e "$FAKE_INSTALLER_CHECK_FILE" ]; then seen=exists; else seen=missing; fi
    printf '%s=%s\n' "$seen" "$FAKE_INSTALLER_CHECK_FILE" >>"$FAKE_INSTALLER_RECORD"
fi
if [ -n "${FAKE_INSTALLER_SLEEP:-}" ]; then
    sleep "$FAKE_INSTALLER_SLEEP"
fi
run=interactive
[ "${1:-}" != "/S" ] || run=silent
write_on=${FAKE_INSTALLER_WRITE_ON:-always}
if [ -n "${FAKE_INSTALLER_APP:-}" ] && { [ "$write_on" = always ] || [ "$write_on" = "$run" ]; }; then
    app_dir=$(dirname -- "$FAKE_INSTALLER_APP")
    [ "${FAKE_INSTALLER_RUNTIME:-1}" = 0 ] || mkdir -p -- "$app_dir/runtime/node"
    rm -f -- "$FAKE_INSTALLER_APP"
    {
        printf '#!/bin/sh\n'
        printf '# KELVO_PRODUCT_VERSION=%s\n' "${FAKE_INSTALLER_VERSION:-}"
        printf '[ -z "${FAKE_APP_RECORD:-}" ] || printf "started argc=%%s\\n" "$#" >>"$FAKE_APP_RECORD"\n'
    } >"$FAKE_INSTALLER_APP"
    chmod 0755 -- "$FAKE_INSTALLER_APP"
    if [ "${FAKE_INSTALLER_RUNTIME:-1}" != 0 ]; then
        printf '#!/bin/sh\n' >"$app_dir/runtime/node/node"
        printf '#!/bin/sh\n' >"$app_dir/runtime/node/npm"
        chmod 0755 -- "$app_dir/runtime/node/node" "$app_dir/runtime/node/npm"
    fi
fi
if [ "$run" = silent ] && [ -n "${FAKE_INSTALLER_SILENT_EXIT:-}" ]; then
    exit "$FAKE_INSTALLER_SILENT_EXIT"
fi
exit "${FAKE_INSTALLER_EXIT:-0}"
