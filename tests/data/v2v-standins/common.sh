# Shared by the conversion-tool stand-ins of the v2v tests (sourced, not run).
#
# The tests link the stand-ins into a temporary tool directory and keep their
# control files in the sibling directory "ctl":
#   ctl/calls            every run appended as "<name> <args...>"
#   ctl/pids             every stand-in's process id (the test checks that
#                        none outlives it)
#   ctl/<name>.env       LC_ALL and LIBGUESTFS_* values of the last run
#   ctl/<name>.scenario  what the tool does, one step a line:
#                          err TEXT     TEXT and a line feed on standard error
#                          out TEXT     TEXT and a line feed on standard output
#                          errfile PATH / outfile PATH   a file's bytes
#                          pause SECS   wait (a running tool between outputs)
#                          hang         run until killed (exec, so the kill
#                                       reaches the process holding the pipes)
#                          disk TEXT    TEXT and a line feed appended to the
#                                       disk the tool converts (the file after
#                                       "-i disk"), as a conversion writes
#                                       into its overlay
#                          exit N       end with status N
#                        a scenario without "exit" or "hang" ends with 0.
standin_name=$(basename "$0")
ctl="$(dirname "$0")/../ctl"
echo $$ >>"$ctl/pids"
echo "$standin_name $*" >>"$ctl/calls"
env | grep -E '^(LC_ALL|LIBGUESTFS_[A-Z_]*)=' | sort >"$ctl/$standin_name.env"

# The file after "-i disk" in the arguments, if any.
standin_disk=""
prev=""
for arg in "$@"; do
  [ "$prev" = "disk" ] && standin_disk="$arg"
  prev="$arg"
done

play_scenario() {
  local file="$ctl/$standin_name.scenario" step
  [ -f "$file" ] || exit 0
  while IFS= read -r step || [ -n "$step" ]; do
    case "$step" in
      "err "*) printf '%s\n' "${step#err }" >&2 ;;
      "out "*) printf '%s\n' "${step#out }" ;;
      "errfile "*) cat "${step#errfile }" >&2 ;;
      "outfile "*) cat "${step#outfile }" ;;
      "pause "*) sleep "${step#pause }" ;;
      "disk "*) printf '%s\n' "${step#disk }" >>"$standin_disk" ;;
      hang) exec sleep 60 ;;
      "exit "*) exit "${step#exit }" ;;
    esac
  done <"$file"
  exit 0
}
