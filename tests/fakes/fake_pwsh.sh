#!/bin/sh
# Stands in for PowerShell 7 (`pwsh`) in the tests: a test copies it as "pwsh" into a folder put first on PATH.
# It records each run, then behaves as the FAKE_PWSH_* variables ask:
#   FAKE_PWSH_LOG     file that gets one block per run: the arguments, one per line, then a line "--"
#   FAKE_PWSH_SCRIPT  file that gets the decoded -EncodedCommand text (UTF-16LE base64) of the last run, or the
#                     -Command script (the argument after "-Command") as it came
#   FAKE_PWSH_FLOOD   bytes of filler written to standard error first
#   FAKE_PWSH_SLEEP   seconds to sleep before answering
#   FAKE_PWSH_STDOUT  text written on standard output (default: a successful wrapper answer)
#   FAKE_PWSH_STDERR  text written on standard error
#   FAKE_PWSH_EXIT    exit code (default 0)
if [ -n "$FAKE_PWSH_LOG" ]; then
  for argument in "$@"; do printf '%s\n' "$argument"; done >> "$FAKE_PWSH_LOG"
  printf -- '--\n' >> "$FAKE_PWSH_LOG"
fi
if [ -n "$FAKE_PWSH_SCRIPT" ] && [ "$3" = "-EncodedCommand" ]; then
  printf '%s' "$4" | base64 -d | iconv -f UTF-16LE -t UTF-8 > "$FAKE_PWSH_SCRIPT"
fi
if [ -n "$FAKE_PWSH_SCRIPT" ]; then
  previous=""
  for argument in "$@"; do
    if [ "$previous" = "-Command" ]; then printf '%s' "$argument" > "$FAKE_PWSH_SCRIPT"; fi
    previous="$argument"
  done
fi
if [ -n "$FAKE_PWSH_FLOOD" ]; then
  head -c "$FAKE_PWSH_FLOOD" /dev/zero | tr '\0' 'x' >&2
fi
if [ -n "$FAKE_PWSH_SLEEP" ]; then
  sleep "$FAKE_PWSH_SLEEP"
fi
printf '%s' "${FAKE_PWSH_STDOUT-{\"ok\":true,\"output\":\"fake output\\n\"\}}"
if [ -n "$FAKE_PWSH_STDERR" ]; then
  printf '%s' "$FAKE_PWSH_STDERR" >&2
fi
exit "${FAKE_PWSH_EXIT:-0}"
