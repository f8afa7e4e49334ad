#!/usr/bin/env bash
# Lists the dynamic symbols a libmorvo.so defines and fails when one lies outside the public
# interface: the members, type information and virtual tables of the classes that the public
# headers mark MORVO_EXPORT. Prints the count.
#
#   scripts/check_exports.sh LIBMORVO.so [PUBLIC_HEADER_DIR]   (default: include/morvo)
set -euo pipefail

lib=${1:?usage: check_exports.sh LIBMORVO.so [PUBLIC_HEADER_DIR]}
headers=${2:-$(dirname "$0")/../include/morvo}

# The exported classes, as the public headers declare them.
mapfile -t classes < <(grep -hoE '(class|struct) MORVO_EXPORT [A-Za-z_][A-Za-z0-9_]*' \
  "$headers"/*.h | awk '{print $3}' | sort -u)
if ((${#classes[@]} == 0)); then
  echo "check_exports: no MORVO_EXPORT class in $headers" >&2
  exit 1
fi
names=$(IFS='|'; echo "${classes[*]}")
public="^((typeinfo|typeinfo name|vtable) for )?($names)(::|$)"

symbols=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3-)
count=$(grep -c . <<<"$symbols" || true)
outside=$(grep -vE "$public" <<<"$symbols" || true)
hooks=$(grep -E 'ForTesting|ForTest\b' <<<"$symbols" || true)

echo "check_exports: $count exported symbols in $(basename "$lib"), ${#classes[@]} public classes"
status=0
if [ -n "$outside" ]; then
  echo "check_exports: exported outside the public interface:" >&2
  echo "$outside" | head -50 >&2
  status=1
fi
if [ -n "$hooks" ]; then
  echo "check_exports: test hooks exported:" >&2
  echo "$hooks" >&2
  status=1
fi
# The entry points hosts start from: the pusher and the low-latency player.
for entry in 'MorvoLivePusher::initWithConfig(' 'MorvoLivePlayer::MorvoLivePlayer()' \
             'MorvoLivePlayer::startPlayWithURL('; do
  if ! grep -qF "$entry" <<<"$symbols"; then
    echo "check_exports: $entry is not exported" >&2
    status=1
  fi
done
exit $status
