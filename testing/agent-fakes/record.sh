# Sourced by the fakes: writes the program's arguments (one a line) and environment to
# $QC_FAKE_RECORD_DIR/<name>.argv and <name>.env, when that folder is set.
qc_fake_record() {
  [ -n "$QC_FAKE_RECORD_DIR" ] || return 0
  name=$1
  shift
  : >"$QC_FAKE_RECORD_DIR/$name.argv"
  for arg in "$@"; do printf '%s\n' "$arg" >>"$QC_FAKE_RECORD_DIR/$name.argv"; done
  env >"$QC_FAKE_RECORD_DIR/$name.env"
  pwd >"$QC_FAKE_RECORD_DIR/$name.cwd"
}
