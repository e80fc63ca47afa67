#!/usr/bin/env bash
# Prints, one a line, the given installed packages and every installed package they depend on
# (Depends and Pre-Depends, each alternative taken from what is installed, virtual names through
# what provides them), from this machine's dpkg records.
set -euo pipefail
declare -A state deps provider
while IFS=$'\t' read -r name st dep prov; do
  state[$name]="$st"
  deps[$name]="$dep"
  IFS=',' read -ra ps <<<"$prov"
  for p in "${ps[@]}"; do
    p="${p%%(*}"; p="${p// /}"
    [ -z "$p" ] || [ -n "${provider[$p]:-}" ] || provider[$p]="$name"
  done
done < <(dpkg-query -W -f='${Package}\t${db:Status-Status}\t${Depends}, ${Pre-Depends}\t${Provides}\n')
declare -A need
queue=()
want() {
  local item alt name
  IFS=',' read -ra items <<<"$1"
  for item in "${items[@]}"; do
    IFS='|' read -ra alts <<<"$item"
    for alt in "${alts[@]}"; do
      name="${alt%%(*}"; name="${name%%:*}"; name="${name// /}"
      [ -n "$name" ] || continue
      if [ "${state[$name]:-}" = installed ]; then queue+=("$name"); break; fi
      if [ -n "${provider[$name]:-}" ]; then queue+=("${provider[$name]}"); break; fi
    done
  done
}
want "$(IFS=,; echo "$*")"
while ((${#queue[@]})); do
  p="${queue[0]}"
  queue=("${queue[@]:1}")
  [ -z "${need[$p]:-}" ] || continue
  need[$p]=1
  want "${deps[$p]}"
done
printf '%s\n' "${!need[@]}" | sort
