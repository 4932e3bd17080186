#!/bin/bash
# account.login with a trailing-dot host, through core_driver against the
# test instance over pinned TLS. A handle or a link cannot name such a host;
# a HostRef handed in with such an origin is refused by the resolver, which
# takes only instance names, before anything is sent. Each refusal leaves the
# profile as it was: the same folder then logs in with the plain host.
source "$(dirname "${BASH_SOURCE[0]}")/driver_lib.sh" "$1" "$2"

start_instance inst '"accounts":[{"handle":"dave","password":"dave long password"}]'

login() {  # login HANDLE HOSTREF
  printf '{"op":"account.login","handle":"%s","password":"dave long password","replace_device":false,"host":%s}\n' \
    "$1" "$2"
}
plain="$(host_ref inst)"
dotted_origin="${plain/localhost:/localhost.:}"  # the origin's host alone gets the dot
dotted_both="${dotted_origin/\"host\":\"localhost\"/\"host\":\"localhost.\"}"
bad_request='{"err":{"code":"bad_request","server":null,"detail":'

# A fresh profile.
drive "$work/a" <<IN
$(login dave@localhost. "$plain")
["link.parse","https://localhost.:${inst_port}/i/ABCDEFGHJK#pin=${inst_pin}"]
$(login dave@localhost "$dotted_both")
$(login dave@localhost "$dotted_origin")
$(login dave@localhost "${dotted_origin//localhost/LOCALHOST}")
{"op":"app.status"}
$(login dave@localhost "$plain")
IN
want=(
  "$bad_request"'"a fresh profile logs in with a full handle pseudo@instance"}}'
  '{"err":{"code":"link_invalid","server":null,"detail":"bad host: trailing dot"}}'
  "$bad_request"'"the link is for another instance than the handle'"'"'s"}}'
  '{"err":{"code":"network","server":null,"detail":"localhost. is not a valid host name"}}'
  '{"err":{"code":"network","server":null,"detail":"localhost. is not a valid host name"}}'
)
for i in "${!want[@]}"; do expect "fresh, line $((i + 1))" "$(answer $((i + 1)))" "${want[$i]}"; done
expect_has "fresh: still fresh" "$(answer 6)" '"profile":{"state":"fresh"}'
expect_has "fresh: the plain host" "$(answer 7)" '{"ok":{"kind":"ok","session":{'
# One start for each dotted origin, refused before it connects; then the
# plain login's start and finish.
expect_count "fresh: login requests" "$log" "purpose=account login" 4
expect_count "fresh: to the dotted host" "$log" "dest=localhost. purpose=account login" 2

# The profile is now bound to dave@localhost at the plain origin.
drive "$work/a" <<IN
$(login dave@localhost. "$plain")
$(login dave "$dotted_origin")
{"op":"app.status"}
IN
expect "bound, dotted handle" "$(answer 1)" \
  '{"err":{"code":"profile_bound_other","server":null,"detail":"this profile is bound to another account"}}'
expect "bound, dotted origin" "$(answer 2)" \
  '{"err":{"code":"profile_bound_other","server":null,"detail":"the link points to another instance than this profile'"'"'s"}}'
expect_has "bound: still logged in" "$(answer 3)" '"state":"logged_in"'
expect_count "bound: login requests" "$log" "purpose=account login" 0

exit $fail
