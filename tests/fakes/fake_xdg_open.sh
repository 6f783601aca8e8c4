#!/bin/sh
# Stands in for xdg-open: records the address it was asked to open, one per line, and exits with
# FAKE_XDG_OPEN_EXIT (0 unless set) so a test can make the browser fail to start.
if [ -n "$FAKE_XDG_OPEN_RECORD" ]; then
    printf '%s\n' "$1" >> "$FAKE_XDG_OPEN_RECORD"
fi
exit "${FAKE_XDG_OPEN_EXIT:-0}"
