#!/bin/sh
# Stands in for xdg-open: records the address it was asked to open, one per line, in $FAKE_XDG_OPEN_RECORD.
# While a file named like the record with ".fail" added exists, it fails (exit 3), recording the address in the
# record with ".failed" added instead, so a test can make the browser fail to start, find what the failed start
# would have opened, and recover later in the same run.
# With FAKE_XDG_OPEN_FETCH=1 it also acts as a browser that the user clicks through: it fetches an http(s)
# address in the background, following redirects (the fake identity service's pages send it back to the
# program's loopback listener), with Node.js ($KELVO_NODE_BINARY, else node), and returns at once as xdg-open does.
# With FAKE_XDG_OPEN_APP=1 it starts an app that outlives it: the app runs until a file named like the record with
# ".release" added exists, then appends "ended" to the record with ".apps" added and exits by itself.
if [ -n "$FAKE_XDG_OPEN_RECORD" ]; then
    if [ -e "$FAKE_XDG_OPEN_RECORD.fail" ]; then
        printf '%s\n' "$1" >> "$FAKE_XDG_OPEN_RECORD.failed"
        exit 3
    fi
    printf '%s\n' "$1" >> "$FAKE_XDG_OPEN_RECORD"
fi
if [ "$FAKE_XDG_OPEN_FETCH" = "1" ]; then
    case "$1" in
    http://*|https://*)
        "${KELVO_NODE_BINARY:-node}" -e 'fetch(process.argv[1]).then((r) => r.text()).catch(() => process.exit(1))' "$1" \
            </dev/null >/dev/null 2>&1 &
        ;;
    esac
fi
if [ "$FAKE_XDG_OPEN_APP" = "1" ]; then
    sh -c 'while [ ! -e "$1.release" ]; do sleep 0.05; done; echo ended >> "$1.apps"' sh "$FAKE_XDG_OPEN_RECORD" \
        </dev/null >/dev/null 2>&1 &
fi
exit 0
