#!/bin/sh
# Stands in for pkexec in the self-updater's tests (a test puts it on PATH as "pkexec"): appends "pkexec " and
# its arguments to $FAKE_PKEXEC_RECORD, then runs them as they are, as an allowed elevation would. With
# FAKE_PKEXEC_REFUSE set it refuses as a dismissed prompt does (exit 126) without running anything.
if [ -n "${FAKE_PKEXEC_RECORD:-}" ]; then
    printf 'pkexec %s\n' "$*" >>"$FAKE_PKEXEC_RECORD"
fi
if [ -n "${FAKE_PKEXEC_REFUSE:-}" ]; then
    exit 126
fi
exec "$@"
