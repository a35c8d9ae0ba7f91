# Sourced by the zentuctl shell tests after they set ZENTUCTL (the binary) and WORK (their scratch folder).
# fail records a failure and lets the script go on; the script ends with `exit $FAILED`.
FAILED=0

fail() {
  echo "FAIL: $*" >&2
  FAILED=1
}

# expect STATUS EXPECTED-STDOUT ARGS...: runs zentuctl ARGS (under `timeout $EXPECT_LIMIT` when that is
# set), checks the exit status and standard output, and that a failure wrote exactly one line to standard
# error (and a success none).
expect() {
  want_status=$1
  want_out=$2
  shift 2
  if [ -n "${EXPECT_LIMIT:-}" ]; then
    out=$(timeout "$EXPECT_LIMIT" "$ZENTUCTL" "$@" 2>"$WORK/stderr")
  else
    out=$("$ZENTUCTL" "$@" 2>"$WORK/stderr")
  fi
  status=$?
  lines=$(wc -l <"$WORK/stderr")
  [ "$status" = "$want_status" ] || fail "zentuctl $*: exit $status, wanted $want_status"
  [ "$out" = "$want_out" ] || fail "zentuctl $*: printed '$out', wanted '$want_out'"
  if [ "$want_status" = 0 ]; then
    [ "$lines" = 0 ] || fail "zentuctl $*: wrote to stderr: $(cat "$WORK/stderr")"
  else
    [ "$lines" = 1 ] || fail "zentuctl $*: $lines lines on stderr, wanted 1: $(cat "$WORK/stderr")"
  fi
}
