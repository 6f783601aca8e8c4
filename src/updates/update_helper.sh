#!/bin/sh
# Kelvo update helper. The application writes this script to its private temporary folder, starts it in a
# session of its own and exits. The helper waits for the application to end, stops what still runs from the
# installation folder, runs the installer silently (and once more with its own interface when that fails or
# leaves the version unchanged), checks the installed version, keeps the update lock fresh while it works,
# leaves a failure notice when it fails, and starts the application again whenever it can. Nobody waits for it.
# While it works, with no window of the application left, a desktop notification says that the update is being
# installed; the outcome replaces it.
#
# Parameters: -InstallerPath -AppPath -AppPid -LockPath [-CurrentVersion] [-ExpectedVersion] -FailureStatusPath
# -LogPath -FallbackLogPath [-Elevate]. KELVO_UPDATE_HELPER_{APP_EXIT,CLEANUP,INSTALLER,VERSION,RESOURCES}_MS
# shorten its five waits (tests only).
# The script file is ours alone and is read through the open descriptor from here on.
rm -f -- "$0" 2>/dev/null

InstallerPath=
AppPath=
AppPid=0
LockPath=
CurrentVersion=
ExpectedVersion=
FailureStatusPath=
LogPath=
FallbackLogPath=
Elevate=False
while [ $# -gt 0 ]; do
  case "$1" in
    -Elevate) Elevate=True; shift; continue ;;
  esac
  [ $# -ge 2 ] || break
  case "$1" in
    -InstallerPath) InstallerPath=$2 ;;
    -AppPath) AppPath=$2 ;;
    -AppPid) AppPid=$2 ;;
    -LockPath) LockPath=$2 ;;
    -CurrentVersion) CurrentVersion=$2 ;;
    -ExpectedVersion) ExpectedVersion=$2 ;;
    -FailureStatusPath) FailureStatusPath=$2 ;;
    -LogPath) LogPath=$2 ;;
    -FallbackLogPath) FallbackLogPath=$2 ;;
  esac
  shift 2
done
case "$AppPid" in '' | *[!0-9]*) AppPid=0 ;; esac

setting_ms() {
  eval "setting_value=\${$1:-}"
  case "$setting_value" in
    '' | *[!0-9]*) printf '%s' "$2" ;;
    *) printf '%s' "$setting_value" ;;
  esac
}
APP_EXIT_MS=$(setting_ms KELVO_UPDATE_HELPER_APP_EXIT_MS 120000)
CLEANUP_MS=$(setting_ms KELVO_UPDATE_HELPER_CLEANUP_MS 15000)
INSTALLER_MS=$(setting_ms KELVO_UPDATE_HELPER_INSTALLER_MS 1800000)
VERSION_MS=$(setting_ms KELVO_UPDATE_HELPER_VERSION_MS 120000)
RESOURCES_MS=$(setting_ms KELVO_UPDATE_HELPER_RESOURCES_MS 15000)

now_ms() { date +%s%3N; }

# Sleeps the smaller of the two, in milliseconds.
sleep_ms() {
  local ms=$1
  [ $# -lt 2 ] || [ "$2" -ge "$ms" ] || ms=$2
  [ "$ms" -gt 0 ] || return 0
  sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
}

lower() { printf '%s' "$1" | tr 'A-Z' 'a-z'; }

trim() { printf '%s' "$1" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//'; }

# Sets `escaped` to the text as the inside of a JSON string. Most texts need nothing, and cost no process.
json_escape() {
  case "$1" in
    *[\\\"]* | *[[:cntrl:]]*)
      escaped=$(printf '%s' "$1" | tr -d '\000-\010\013\014\016-\037' |
        sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/\t/\\t/g' -e 's/\r/\\r/g' |
        sed -e ':a' -e 'N' -e '$!ba' -e 's/\n/\\n/g')
      ;;
    *) escaped=$1 ;;
  esac
}

json_text() {
  json_escape "$1"
  printf '%s' "$escaped"
}

folder_of() {
  case "$1" in
    */*) printf '%s' "${1%/*}" ;;
    *) printf '.' ;;
  esac
}

ensure_folder_of() {
  local folder
  folder=${1%/*}
  [ "$folder" != "$1" ] && [ -n "$folder" ] || return 0
  [ -d "$folder" ] || mkdir -p -- "$folder"
}

# Write-Log: one JSON line in the primary log, else a plain line in the fallback log.
write_log() {
  local message=$1 level=${2:-INFO} level_key stamp utc local_time zone record primary_error
  case "$level" in
    INFO) level_key=info ;;
    WARN) level_key=warn ;;
    ERROR) level_key=error ;;
    *) level_key=$(lower "$level") ;;
  esac
  utc=$(date -u +%Y-%m-%dT%H:%M:%S.%N)
  stamp=$(date '+%Y-%m-%dT%H:%M:%S.%N %:z %z')
  local_time=${stamp%% *}
  zone=${stamp##* }
  stamp=${stamp#* }
  local_time="${local_time%??}${stamp%% *}"
  json_escape "$message"
  record="{\"component\":\"updater\",\"event\":\"update.helper\",\"level\":\"$level_key\",\"message\":\"$escaped\",\"source\":\"linux-update-helper\",\"timeZone\":\"UTC$zone\",\"ts\":\"${utc%??}Z\",\"tsLocal\":\"$local_time\"}"
  if primary_error=$({ ensure_folder_of "$LogPath" && printf '%s\n' "$record" >>"$LogPath"; } 2>&1); then
    return 0
  fi
  {
    ensure_folder_of "$FallbackLogPath" &&
      printf '%s [%s] [desktop-update-helper] primaryLogPath=%s primaryError=%s message=%s\n' \
        "$(now_ms)" "$level" "$LogPath" "$primary_error" "$message" >>"$FallbackLogPath"
  } 2>/dev/null
  return 0
}

# Replaces a file's content through a temporary sibling, so a reader never sees half of it.
write_file_atomically() {
  local target=$1 text=$2
  ensure_folder_of "$target" &&
    printf '%s' "$text" >"$target.tmp.$$" &&
    mv -f -- "$target.tmp.$$" "$target" || {
    rm -f -- "$target.tmp.$$"
    return 1
  }
}

# Write-Lock: the phase, keeping the lock's creation time.
write_lock() {
  local phase=$1 now created lock_error
  now=$(now_ms)
  created=
  if [ -f "$LockPath" ]; then
    created=$(grep -o '"createdAtMs"[[:space:]]*:[[:space:]]*[0-9]*' "$LockPath" 2>/dev/null | head -n 1 | sed -e 's/.*://' -e 's/[[:space:]]//g')
  fi
  case "$created" in '' | *[!0-9]* | 0) created=$now ;; esac
  if ! lock_error=$(write_file_atomically "$LockPath" \
    "{\"createdAtMs\":$created,\"updatedAtMs\":$now,\"helperPid\":$$,\"appPid\":$AppPid,\"phase\":\"$(json_text "$phase")\"}" 2>&1); then
    write_log "write lock failed: $lock_error" WARN
  fi
}

clear_file() {
  local target=$1 what=$2 clear_error
  [ -e "$target" ] || return 0
  if ! clear_error=$(rm -f -- "$target" 2>&1); then
    write_log "clear $what failed: $clear_error" WARN
  fi
}
clear_lock() { clear_file "$LockPath" lock; }
clear_failure_status() { clear_file "$FailureStatusPath" "failure status"; }

write_failure_status() {
  local status_error
  if ! status_error=$(write_file_atomically "$FailureStatusPath" \
    "{\"createdAtMs\":$(now_ms),\"message\":\"$(json_text "$1")\",\"installerPath\":\"$(json_text "$InstallerPath")\",\"appPath\":\"$(json_text "$AppPath")\",\"expectedVersion\":\"$(json_text "$ExpectedVersion")\",\"currentVersion\":\"$(json_text "$CurrentVersion")\",\"logPath\":\"$(json_text "$LogPath")\"}" 2>&1); then
    write_log "write failure status failed: $status_error" WARN
  fi
}

normalize_version() {
  local version
  version=$(trim "$1")
  while :; do
    case "$version" in
      v* | V*) version=${version#?} ;;
      *) break ;;
    esac
  done
  printf '%s' "$version"
}

# Get-AppVersion: the first non-empty version marker the program carries.
get_app_version() {
  [ -f "$1" ] || return 0
  normalize_version "$(grep -ao 'KELVO_PRODUCT_VERSION=[0-9A-Za-z.+-]*' -- "$1" 2>/dev/null |
    sed -e 's/^KELVO_PRODUCT_VERSION=//' | grep -m 1 . 2>/dev/null)"
}

# Resolve-AppPath: the expected file, else one of the two known names in its folder, else the expected path.
resolve_app_path() {
  local expected=$1 folder candidate name
  if [ -f "$expected" ]; then
    printf '%s' "$expected"
    return 0
  fi
  folder=$(folder_of "$expected")
  write_log "app binary not found at $expected, searching in $folder"
  for name in kelvo Kelvo-Enterprise; do
    candidate="$folder/$name"
    if [ -f "$candidate" ] && [ "$candidate" != "$expected" ]; then
      write_log "app binary renamed: $expected -> $candidate"
      printf '%s' "$candidate"
      return 0
    fi
  done
  write_log "app binary still not found, keeping $expected" WARN
  printf '%s' "$expected"
}

# The state letter of a process from /proc, empty when there is none.
process_state() {
  local line rest
  read -r line 2>/dev/null <"/proc/$1/stat" || return 0
  rest=${line##*) }
  printf '%s' "${rest%% *}"
}

process_alive() {
  case "$(process_state "$1")" in
    '' | Z | X | x) return 1 ;;
  esac
  return 0
}

parent_of() {
  local line rest
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  rest=${line##*) }
  set -- $rest
  printf '%s' "$2"
}

# Wait-AppExit: true as soon as the process is gone, false at the limit.
wait_app_exit() {
  local pid=$1 deadline now
  [ "$pid" -gt 0 ] || return 0
  deadline=$(($(now_ms) + $2))
  while process_alive "$pid"; do
    now=$(now_ms)
    [ "$now" -lt "$deadline" ] || return 1
    sleep_ms 500 $((deadline - now))
  done
  return 0
}

# Get-ProcessAncestorIds: the helper and every process above it, as " id id ... ".
ancestor_ids() {
  local ids=" $$ " id=$$ parent
  while parent=$(parent_of "$id"); do
    case "$parent" in '' | *[!0-9]*) break ;; esac
    [ "$parent" -gt 0 ] || break
    case "$ids" in *" $parent "*) break ;; esac
    ids="$ids$parent "
    id=$parent
  done
  printf '%s' "$ids"
}

# The descendants of a process, through the parent links of the process table.
descendants_of() {
  local root=$1 table frontier found next stat line rest pid parent
  table=
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    pid=${line%% *}
    rest=${line##*) }
    set -- $rest
    table="$table$pid:$2 "
  done
  frontier=" $root "
  found=
  while case "$frontier" in *[0-9]*) true ;; *) false ;; esac; do
    next=
    for entry in $table; do
      pid=${entry%%:*}
      parent=${entry#*:}
      case "$frontier" in *" $parent "*)
        case " $found " in *" $pid "*) ;; *) found="$found $pid"; next="$next $pid " ;; esac ;;
      esac
    done
    frontier=$next
  done
  printf '%s' "$found"
}

# taskkill /T /F: SIGKILL to the process and everything below it.
kill_process_tree() {
  local tree
  tree="$1 $(descendants_of "$1")"
  for pid in $tree; do
    [ "$pid" = "$$" ] || kill -KILL "$pid" 2>/dev/null
  done
}

# Get-InstallDirProcesses: "pid:path" lines for the processes whose executable is one of the targets (the
# arguments that exist). The test compares the files themselves, so no process is started per entry.
install_dir_processes() {
  local pid target entry
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [ "$pid" != "$$" ] || continue
    for target in "$@"; do
      if [ -e "$target" ] && [ "$entry/exe" -ef "$target" ]; then
        printf '%s:%s\n' "$pid" "$target"
        break
      fi
    done
  done
}

absolute_path() {
  local folder
  folder=$(cd -- "$(dirname -- "$1")" 2>/dev/null && pwd -P) || folder=$(dirname -- "$1")
  printf '%s/%s' "$folder" "$(basename -- "$1")"
}

# Stop-InstallDirProcesses: ends what runs from the installation folder; fails when something survives.
stop_install_dir_processes() {
  local target_app app_folder ancestors deadline found details limit
  target_app=$(absolute_path "$1")
  app_folder=$(folder_of "$target_app")
  set -- "$target_app" "$app_folder/kelvo" "$app_folder/Kelvo-Enterprise" "$app_folder/runtime/node/node" "$2"
  limit=$5
  set -- "$1" "$2" "$3" "$4"
  ancestors=$(ancestor_ids)
  deadline=$(($(now_ms) + limit))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    found=$(install_dir_processes "$@")
    if [ -z "$found" ]; then
      write_log "install-dir process cleanup complete appDir=$app_folder"
      return 0
    fi
    printf '%s\n' "$found" | while IFS= read -r entry; do
      pid=${entry%%:*}
      path=${entry#*:}
      case "$ancestors" in
        *" $pid "*)
          write_log "stopping updater ancestor without its child tree pid=$pid path=$path" WARN
          kill -KILL "$pid" 2>/dev/null
          ;;
        *)
          write_log "stopping install-dir process tree pid=$pid path=$path" WARN
          kill_process_tree "$pid"
          ;;
      esac
    done
    sleep_ms 250
  done
  found=$(install_dir_processes "$@")
  if [ -n "$found" ]; then
    details=$(printf '%s' "$found" | sed -e ':a' -e 'N' -e '$!ba' -e 's/\n/, /g')
    fail "Kelvo processes are still using the install directory: $details" "$LINENO" stop_install_dir_processes
    return 1
  fi
  return 0
}

# Start-Installer: "/S" in silent mode, nothing otherwise; through pkexec for a folder we cannot write.
start_installer() {
  installer_pid=
  if [ "$Elevate" = True ]; then
    if [ "$1" = silent ]; then pkexec "$InstallerPath" /S & else pkexec "$InstallerPath" & fi
  else
    if [ "$1" = silent ]; then "$InstallerPath" /S & else "$InstallerPath" & fi
  fi
  installer_pid=$!
}

# Wait-InstallerExitWithHeartbeat: sets installer_code (124 after a time-out) and installer_timed_out.
wait_installer() {
  local pid=$1 phase=$3 deadline last_beat now
  deadline=$(($(now_ms) + $2))
  last_beat=0
  installer_timed_out=False
  while :; do
    now=$(now_ms)
    if ! process_alive "$pid"; then
      wait "$pid"
      installer_code=$?
      return 0
    fi
    [ "$now" -lt "$deadline" ] || break
    # NB: The process is looked at often so a quick installer is not kept waiting; the lock still beats every 5 s.
    if [ $((now - last_beat)) -ge 5000 ]; then
      write_lock "$phase"
      last_beat=$now
    fi
    sleep_ms 100 $((deadline - now))
  done
  kill_process_tree "$pid"
  wait "$pid" 2>/dev/null
  installer_timed_out=True
  installer_code=124
}

# Wait-AppVersionReady: sets version_ok, version_reason and version_current.
wait_app_version_ready() {
  local path=$1 before target deadline now
  before=$(normalize_version "$2")
  target=$(normalize_version "$3")
  deadline=$(($(now_ms) + $4))
  while :; do
    version_current=$(get_app_version "$path")
    version_ok=False
    if [ -n "$target" ]; then
      [ "$(lower "$version_current")" != "$(lower "$target")" ] || version_reason=target_matched version_ok=True
    elif [ -n "$before" ]; then
      [ -z "$version_current" ] || [ "$(lower "$version_current")" = "$(lower "$before")" ] ||
        version_reason=version_changed version_ok=True
    else
      [ -z "$version_current" ] || version_reason=version_detected version_ok=True
    fi
    [ "$version_ok" = False ] || return 0
    now=$(now_ms)
    [ "$now" -lt "$deadline" ] || break
    write_lock waiting_version
    sleep_ms 750 $((deadline - now))
  done
  version_current=$(get_app_version "$path")
  version_ok=False
  version_reason=timeout
}

# Wait-AppResources: the application, its Node.js runtime and npm, or the limit.
wait_app_resources() {
  local app=$1 folder deadline node npm node_ready npm_ready relative
  folder=$(folder_of "$app")
  deadline=$(($(now_ms) + $2))
  while :; do
    node=
    npm=
    for relative in runtime/node/node runtime/node/node.exe _up_/runtime/node/node _up_/runtime/node/node.exe; do
      if [ -f "$folder/$relative" ]; then node="$folder/$relative"; break; fi
    done
    if [ -n "$node" ]; then
      for relative in node_modules/npm/bin/npm-cli.js lib/node_modules/npm/bin/npm-cli.js npm.cmd npm; do
        if [ -f "$(folder_of "$node")/$relative" ]; then npm=yes; break; fi
      done
    fi
    if [ -f "$app" ] && [ -n "$node" ] && [ -n "$npm" ]; then
      write_log "installed resources ready app=$app"
      return 0
    fi
    [ "$(now_ms)" -lt "$deadline" ] || break
    sleep_ms 500 $((deadline - $(now_ms)))
  done
  node_ready=False
  npm_ready=False
  [ -z "$node" ] || node_ready=True
  [ -z "$npm" ] || npm_ready=True
  write_log "resource wait timed out app=$app nodeReady=$node_ready npmReady=$npm_ready; relaunching anyway" WARN
}

# Ensure-CompatBinaryBestEffort: the other edition's name as a hard link, else a copy; never fails the run.
ensure_compat_binary() {
  local app=$1 folder name companion compat copy_error
  if [ -z "$(trim "$app")" ]; then
    write_log "compat binary skipped: invalid app path (empty)" WARN
    return 0
  fi
  folder=$(folder_of "$app")
  name=$(basename -- "$app")
  if [ -z "$folder" ] || [ -z "$name" ]; then
    write_log "compat binary skipped: invalid app path=$app" WARN
    return 0
  fi
  case "$(lower "$name")" in
    kelvo) companion=Kelvo-Enterprise ;;
    kelvo-enterprise) companion=kelvo ;;
    *) return 0 ;;
  esac
  compat="$folder/$companion"
  [ ! -e "$compat" ] || return 0
  if ln -- "$app" "$compat" 2>/dev/null; then
    write_log "created hard link compat binary: $compat -> $app"
  elif copy_error=$(cp -p -- "$app" "$compat" 2>&1); then
    write_log "copied compat binary (hard link unavailable): $compat"
  else
    write_log "failed to create compat binary $compat : $copy_error" WARN
  fi
}

# Sets `quoted` to the text as a GVariant string literal (control characters dropped).
gvariant_text() {
  quoted="'$(printf '%s' "$1" | tr -d '\000-\037' | sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g")'"
}

# A desktop notification on the session bus, replacing the helper's earlier one; best effort, as the desktop
# may have no notification service. The typed arguments need no introspection of the service.
notice_id=0
notify_user() {
  local summary body expire reply id
  command -v gdbus >/dev/null 2>&1 || return 0
  gvariant_text "$1"
  summary=$quoted
  gvariant_text "$2"
  body=$quoted
  expire=$3
  reply=$(gdbus call --session --timeout 5 --dest org.freedesktop.Notifications \
    --object-path /org/freedesktop/Notifications --method org.freedesktop.Notifications.Notify \
    "'Kelvo'" "uint32 $notice_id" "''" "$summary" "$body" "@as []" "@a{sv} {}" "int32 $expire" 2>/dev/null) || return 0
  id=$(printf '%s' "$reply" | sed -n 's/^(uint32 \([0-9][0-9]*\),)$/\1/p')
  [ -z "$id" ] || notice_id=$id
}

# What the update is, for the notifications.
update_name() {
  local expected
  expected=$(normalize_version "$ExpectedVersion")
  if [ -n "$expected" ]; then printf 'the update to %s' "$expected"; else printf 'the update'; fi
}

start_app() {
  [ -x "$1" ] || return 1
  "$1" </dev/null >/dev/null 2>&1 &
}

helper_error=
# Ends the run with the failure path's text: message, line, position and stack.
fail() {
  helper_error="$1 line=${2:-0} position=${3:-main} stack=${3:-main} <- main"
}

run_install() {
  local exit_code non_silent_code expected before
  expected=$(normalize_version "$ExpectedVersion")
  before=$(normalize_version "$CurrentVersion")
  write_log "helper start elevate=$Elevate installer=$InstallerPath app=$AppPath appPid=$AppPid"
  clear_failure_status
  write_lock helper_started
  # NB: Shown until the outcome replaces it (expiry 0): the waits below can last minutes without a window.
  notify_user "Installing the Kelvo update" "Kelvo has closed to install $(update_name). It starts again when the installation is done." 0
  if wait_app_exit "$AppPid" "$APP_EXIT_MS"; then
    write_log "app process exited; checking install-dir process trees"
  else
    write_log "app process still alive after timeout; applying install-dir cleanup" WARN
  fi
  stop_install_dir_processes "$AppPath" "$CLEANUP_MS" || return 1

  write_lock launch_silent
  if [ ! -f "$InstallerPath" ]; then
    fail "installer not found: $InstallerPath" "$LINENO" start_installer
    return 1
  fi
  start_installer silent
  if [ -z "$installer_pid" ]; then
    fail "silent installer process is null" "$LINENO" start_installer
    return 1
  fi
  wait_installer "$installer_pid" "$INSTALLER_MS" waiting_silent
  [ "$installer_timed_out" = False ] || write_log "silent installer wait timeout; force stopped pid=$installer_pid" ERROR
  exit_code=$installer_code
  write_log "silent installer exitCode=$exit_code"
  # NB: pkexec answers 126 for a dismissed or refused prompt and 127 when the authentication failed, before the
  # installer ran; asking the user a second time would only repeat the refusal.
  if [ "$Elevate" = True ] && { [ "$exit_code" = 126 ] || [ "$exit_code" = 127 ]; }; then
    fail "installer elevation was refused or dismissed (pkexec exitCode=$exit_code)" "$LINENO" start_installer
    return 1
  fi

  write_lock post_silent
  AppPath=$(resolve_app_path "$AppPath")
  wait_app_version_ready "$AppPath" "$CurrentVersion" "$ExpectedVersion" "$VERSION_MS"
  write_log "post-silent version check ok=$version_ok reason=$version_reason current=$version_current expected=$expected before=$before"

  if [ "$exit_code" != 0 ] || [ "$version_ok" != True ]; then
    if [ "$exit_code" != 0 ]; then
      write_log "silent installer failed, retry non-silent"
    else
      write_log "silent installer reported success but version not updated, retry non-silent" WARN
    fi
    write_lock launch_nonsilent
    start_installer interactive
    if [ -z "$installer_pid" ]; then
      fail "non-silent installer process is null" "$LINENO" start_installer
      return 1
    fi
    wait_installer "$installer_pid" "$INSTALLER_MS" waiting_nonsilent
    [ "$installer_timed_out" = False ] || write_log "non-silent installer wait timeout; force stopped pid=$installer_pid" ERROR
    non_silent_code=$installer_code
    write_log "non-silent installer exitCode=$non_silent_code"
    write_lock post_nonsilent
    AppPath=$(resolve_app_path "$AppPath")
    wait_app_version_ready "$AppPath" "$CurrentVersion" "$ExpectedVersion" "$VERSION_MS"
    write_log "post-nonsilent version check ok=$version_ok reason=$version_reason current=$version_current expected=$expected before=$before"
    if [ "$non_silent_code" != 0 ] || [ "$version_ok" != True ]; then
      fail "installer failed after non-silent retry (exitCode=$non_silent_code, versionOk=$version_ok, current=$version_current, expected=$expected)" "$LINENO" run_install
      return 1
    fi
  fi

  write_lock relaunching
  wait_app_resources "$AppPath" "$RESOURCES_MS"
  ensure_compat_binary "$AppPath"
  clear_lock
  clear_failure_status
  notify_user "Kelvo is updated" "Kelvo starts again with $(update_name)." -1
  sleep 1
  if ! start_app "$AppPath"; then
    fail "relaunch failed: app is not executable: $AppPath" "$LINENO" start_app
    return 1
  fi
  write_log "relaunch success app=$AppPath"
  return 0
}

failure_path() {
  local fallback restarted=False
  write_log "helper error: $helper_error" ERROR
  write_failure_status "$helper_error"
  clear_lock
  if [ -z "$(trim "$AppPath")" ]; then
    write_log "fallback relaunch skipped because app path is empty" WARN
  else
    fallback=$(resolve_app_path "$AppPath")
    if [ ! -f "$fallback" ]; then
      write_log "fallback relaunch skipped because app is missing: $fallback" WARN
    elif start_app "$fallback"; then
      restarted=True
      write_log "fallback relaunch success app=$fallback" WARN
    else
      write_log "fallback relaunch failed: not executable app=$fallback" ERROR
    fi
  fi
  if [ "$restarted" = True ]; then
    notify_user "The Kelvo update could not be installed" "Kelvo starts again as it was and says why." -1
  else
    notify_user "The Kelvo update could not be installed" "Kelvo could not be started again. Start it to see why." -1
  fi
}

if ! run_install; then
  [ -n "$helper_error" ] || fail "helper stopped without a reason" "$LINENO" main
  failure_path
fi
clear_lock
exit 0
