#!/usr/bin/env bash
# Counts lost updates among concurrent writers of one store file: WRITERS loops each set their own
# keys for SECONDS, with the tool ("tool") or with a program of the library using Sync() ("sync"),
# then every key a writer saw saved is looked up in the file.
#   bench/lost-updates.sh QUOREL_TOOL [SYNC_WRITER] [WRITERS=4] [SECONDS=10] [KIND=tool]
set -euo pipefail
tool=$1 writer=${2:-} writers=${3:-4} seconds=${4:-10} kind=${5:-tool}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file=$dir/shared.quorel
for ((n = 0; n < writers; n++)); do
  if [ "$kind" = sync ]; then
    "$writer" write "$file" "s$n-" "$seconds" >"$dir/out$n" 2>"$dir/err$n" &
  else
    (
      end=$(($(date +%s) + seconds)) i=0
      while [ "$(date +%s)" -lt "$end" ]; do
        if "$tool" set "$file" W "t$n-$i" "$i" 2>>"$dir/err$n"; then echo "t$n-$i"; fi
        i=$((i + 1))
      done >"$dir/out$n"
    ) &
  fi
done
wait
"$tool" list "$file" W | sort >"$dir/present"
sort "$dir"/out* >"$dir/saved"
saved=$(wc -l <"$dir/saved")
lost=$(comm -23 "$dir/saved" "$dir/present" | wc -l)
failed=$(cat "$dir"/err* | wc -l)
echo "$kind writers: $writers, seconds: $seconds, successful writes: $saved, lost: $lost," \
  "failed writes: $failed"
