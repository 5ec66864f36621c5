#!/usr/bin/env bash
# The Windows exe under Wine with its standard handles laid out as launchers
# other than a browser lay them out, through the test launcher (see
# tests/host/process/handle_layout_launcher.cpp), the scripted module talking
# on all three standard streams (scripted "chatty" and "complaint"):
# - one duplex pipe handle as standard input and output, and as all three: a
#   listing and a ping give exactly their two reply frames, and the log holds
#   no frame;
# - standard error on the reply pipe, the very handle or a duplicate of it:
#   the same two frames and nothing else;
# - a duplicate of the reply pipe as standard error, the module starting a
#   program that inherits what it may and outlives the agent by some 15 s:
#   the replies end with the agent.
# Bash's `2>&1` is no such case under Wine: it makes a standard handle of its
# own for each Unix descriptor, two objects the agent cannot tell are one
# pipe, so the launcher lays the handles out itself.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/scripted-module-lane.sh"
cd "$QUILLON_ROOT"

launcher=${QUILLON_WIN_BUILD:-build-win}/packages/agent/tests/host/process/quillon_handle_layout_launcher.exe
require_built "$launcher"
scripted_module_lane_setup
agent=$(winepath -w "$QUILLON_ROOT/$exe" 2>/dev/null)

python3 scripts/lib/frames.py '{"type":"QUILLON_LIST_CERTS"}' '{"type":"QUILLON_PING"}' >"$work/request.bin"
python3 scripts/lib/frames.py '{"type":"QUILLON_LIST_CERTS_RESPONSE","certificates":[]}' \
  '{"type":"QUILLON_PONG","version":"1.1.2"}' >"$work/expected.bin"

# The module's script: talking on the standard streams, and with a marker
# path, starting the program that outlives the agent.
script_module() {
  python3 - "${1:-}" >"$placed.json" <<'PY'
import json, sys
script = {"chatty": True, "complaint": True, "slots": [{"id": 1}]}
if sys.argv[1]:
    script["lingeringChild"] = sys.argv[1]
print(json.dumps(script))
PY
}

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# Runs the agent through the launcher with <layout>; fails the case unless
# the replies are exactly the two frames and the log lines it added hold none.
run_layout() {
  local layout=$1 log=$WINE_TEMP_DIR/quillon-agent.log before=0
  [[ -f $log ]] && before=$(wc -c <"$log")
  timeout 150 wine "$launcher" "$layout" 2 "$agent" <"$work/request.bin" >"$work/reply.bin" ||
    fail "$layout: the launcher ended with status $?"
  tail -c +"$((before + 1))" "$log" >"$work/log.txt"
  if ! cmp -s "$work/expected.bin" "$work/reply.bin"; then
    fail "$layout: the replies are not exactly the two frames:"
    od -c "$work/reply.bin" | head -20 >&2
  fi
  if grep -aq QUILLON_ "$work/log.txt"; then
    fail "$layout: frames reached the log:"
    cat -v "$work/log.txt" >&2
  fi
  grep -q '^C_Initialize ' "$placed.journal" || fail "$layout: the module was not loaded"
  rm -f "$placed.journal"
  echo "ran: $layout"
}

script_module
for layout in duplex duplex-all error-same error-copy; do
  run_layout "$layout"
done

child_ended=$work/child-ended
script_module "$(winepath -w "$child_ended" 2>/dev/null)"
run_layout error-copy
[[ ! -e $child_ended ]] || fail "error-copy: the replies were held open by the program the module started"

((failed == 0)) || exit 1
echo "replies: exactly the listing and the pong on every layout, the log without frames, ended with the agent"
