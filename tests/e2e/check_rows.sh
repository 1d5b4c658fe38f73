# Sourced by the check tests. refused_rows CHECK TREE reads rows FILE|TEXT[|WHAT] from its input and,
# one row at a time, appends TEXT (backslash escapes such as \n expanded) to FILE of TREE, runs
# CHECK on the tree, and puts the file back: the check must refuse the tree and name the file.
# Prints a line per row; returns 1 when any row passed or was refused without naming its file.
refused_rows() {
  local check=$1 tree=$2 file text what out status=0
  while IFS='|' read -r file text what; do
    [[ -n $what ]] || what="$file with $text"
    cp "$tree/$file" "$tree/$file.keep"
    printf '%b\n' "$text" >>"$tree/$file"
    if out=$("$check" --root "$tree" 2>&1); then
      echo "FAIL: $what passed"; status=1
    elif ! grep -q "$file" <<<"$out"; then
      echo "FAIL: $what: the offending file is not named: $out"; status=1
    else
      echo "ok: $what refused"
    fi
    mv "$tree/$file.keep" "$tree/$file"
  done
  return $status
}
