#!/usr/bin/env bash
# The folders of src/ stand in floors: a file may include its own folder and
# the floors below it, never one above. tlsocks-connect (connect/) stands on
# the base alone: common/, net/, socks5/ and the table of steps.
# Usage: layers.sh SRC_DIR
set -euo pipefail
src=${1:?usage: layers.sh SRC_DIR}
declare -A floor=([common]=0 [net]=1 [observe]=2 [socks5]=3 [auth]=4 [policy]=4 [session]=5 [server]=6 [app]=7)
bad=0
while IFS= read -r file; do
  rel=${file#"$src"/}
  folder=${rel%%/*}
  [[ $folder == "$rel" ]] && continue # main.cpp stands on top
  while IFS= read -r included; do
    target=${included%%/*}
    [[ $target == "$folder" ]] && continue
    if [[ $folder == connect ]]; then
      case $included in
        common/* | net/* | socks5/* | observe/Step.hpp) continue ;;
      esac
      echo "$rel includes $included: tlsocks-connect stands on the base alone"
      bad=1
    elif [[ -z ${floor[$target]+set} || ${floor[$target]} -ge ${floor[$folder]} ]]; then
      echo "$rel includes $included: $target/ is not below $folder/"
      bad=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -name '*.hpp' -o -name '*.cpp' | sort)
exit $bad
