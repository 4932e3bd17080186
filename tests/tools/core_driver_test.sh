#!/bin/bash
# Drives the core_driver binary on a fresh data folder and checks its lines.
set -u
driver="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export BRINDLE_CREDENTIAL_DIR="$work/credentials" XDG_CONFIG_HOME="$work/config"
long="$(printf 'x%.0s' {1..513})"  # one byte over the limit
pin="sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"

out="$("$driver" --data-dir "$work/data" --origin https://localhost:8443 --pin "$pin" --version 9.9.9 <<IN
{"op":"app.status"}
{"op":"settings.set","patch":{"language":"fr","mic_device_id":"mic-1"}}

{"op":"settings.get"}
["link.parse","https://example.org/i/ABCDEFGHJK"]
this is not a request
{"op":"no.such.op"}
{"op":"settings.set","patch":{"speaker_device_id":"${long}"}}
{"op":"profile.new"}
IN
)"
status=$?
fail=0
[ $status -eq 0 ] || { echo "exit status $status"; fail=1; }

want=(
'{"ok":{"home":{"host":{"host":"localhost","lan":null,"origin":"https://localhost:8443","pin":"'"$pin"'","port":8443},"label":"Test instance"},"profile":{"state":"fresh"},"session":null,"settings":{"language":"system","mic_device_id":null,"speaker_device_id":null},"test_hooks":false,"version":"9.9.9","wer_answered":false}}'
'{"ok":{"language":"fr","mic_device_id":"mic-1","speaker_device_id":null}}'
'{"ok":{"language":"fr","mic_device_id":"mic-1","speaker_device_id":null}}'
'{"ok":{"host":{"host":"example.org","lan":null,"origin":"https://example.org","pin":null,"port":443},"kind":{"code":"ABCDEFGHJK","kind":"invite"}}}'
'{"err":{"code":"bad_request",'
'{"err":{"code":"bad_request",'
'{"err":{"code":"bad_request","server":null,"detail":"device id too long"}}'
'{"ok":null}'
)
mapfile -t got <<<"$out"
if [ ${#got[@]} -ne ${#want[@]} ]; then
  echo "expected ${#want[@]} lines, got ${#got[@]}:"; printf '%s\n' "$out"; fail=1
fi
for i in "${!want[@]}"; do
  w="${want[$i]}"; g="${got[$i]:-}"
  case "$w" in
    *, ) [[ "$g" == "$w"* ]] || { echo "line $((i+1)): got $g, want prefix $w"; fail=1; } ;;
    * ) [ "$g" = "$w" ] || { echo "line $((i+1)): got $g"; echo "         want $w"; fail=1; } ;;
  esac
done
# A malformed line names what was wrong with it.
[[ "${got[4]:-}" == *'"detail":"'* ]] || { echo "no detail for the malformed line"; fail=1; }
[ -s "$work/data/active-profile.txt" ] || { echo "profile.new wrote no active-profile.txt"; fail=1; }

# A second start on the same folder (now the new, empty profile) still answers.
again="$(echo '{"op":"settings.get"}' | "$driver" --data-dir "$work/data")"
[ "$again" = '{"ok":{"language":"system","mic_device_id":null,"speaker_device_id":null}}' ] || { echo "second run: $again"; fail=1; }
exit $fail
