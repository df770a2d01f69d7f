#!/bin/bash
# The fixtures of tools/gltf_fixtures.py against the glTF validator (the
# npm package gltf-validator, where it is installed), then imported by
# gltf_peer_dump.exe (under Wine) without an error message.
#   gltf_fixtures_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Without node and gltf-validator the fixtures are only imported.  Exit 77
# (skipped) when python3, numpy or Pillow is missing, or when Wine cannot
# run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
validate=1
if ! command -v node >/dev/null 2>&1 || ! node -e "require('gltf-validator')" >/dev/null 2>&1; then
    echo "NOTE: the npm package gltf-validator is not installed: the fixtures are imported, not validated"
    validate=0
fi
peer_require_numpy
peer_require_pillow
python=$peer_python
work="$build/tests/threed_anim/gltf_fixtures"
peer_fresh_dir "$work"
peer_rc=0
"$python" "$src/tools/gltf_fixtures.py" "$work" || peer_finish 1 gltf_fixtures
failed=0
for name in $("$python" "$src/tools/gltf_fixtures.py" --list); do
    if [ $validate = 1 ] && ! node -e "
const v = require('gltf-validator');
const bytes = new Uint8Array(require('fs').readFileSync(process.argv[1]));
v.validateBytes(bytes).then((r) => {
  const n = r.issues.numErrors;
  console.log(process.argv[1] + ': ' + n + ' errors');
  for (const m of r.issues.messages) if (m.severity === 0) console.log('  ' + m.code + ' ' + m.pointer);
  process.exit(n === 0 ? 0 : 1);
}, (e) => { console.log(e); process.exit(1); });" "$work/$name"; then
        failed=1
    fi
    peer_run_helper "$src" "$build" "$helper" dump "Z:$work/$name" "Z:$work/$name.json"
    if [ "$peer_rc" != 0 ] || ! "$python" -c "
import json, sys
d = json.load(open(sys.argv[1]))
errors = [m for m in d['messages'] if m.startswith('error')]
print(sys.argv[1], d['result'], errors)
sys.exit(0 if d['result'] == 0 and not errors else 1)" "$work/$name.json"; then
        failed=1
    fi
done
peer_finish $failed gltf_peer_dump
