#!/usr/bin/env bash
# Runs one command as the end-to-end test user inside a fresh pseudo-terminal, with exactly the
# environment given, and exits with the command's exit code (128+N when signal N ended it).
#
#   run-as-test-user.sh [--user NAME] [--cwd DIR] [--size COLUMNSxROWS] [--env NAME=VALUE]...
#                       -- COMMAND [ARGUMENT]...
#
# The command's standard output and standard error both go through the terminal and arrive
# on this script's standard output, with the terminal's "\r\n" line ends; everything the
# command wrote before it ended arrives, also when something it started still holds the
# terminal (what that one writes after the command's end may not). This script's
# standard input is typed into the terminal; its end is not passed on (a command that waits
# for end of input needs a "\x04" typed to it, as a person would). When this script is
# asked to stop (SIGTERM, SIGINT, SIGHUP) it passes the signal on to the command, and the
# command gets SIGTERM should this script die. Should the caller die, this script is asked
# to stop with SIGTERM.
#
# PATH defaults to the usual system directories and TERM to xterm when not given. Run as root
# (the command then runs as the test user, KIV_E2E_USER or kivtest) or as the test user
# itself. Exits 125 when the command cannot be started here; 127 when it was not found.
set -euo pipefail

user=${KIV_E2E_USER:-kivtest}
working_directory=
columns=80
rows=24
environment=()

fail() {
  echo "run-as-test-user: $*" >&2
  exit 125
}

while (($# > 0)); do
  case $1 in
    --user) user=${2?--user needs a name}; shift 2 ;;
    --cwd) working_directory=${2?--cwd needs a directory}; shift 2 ;;
    --size)
      [[ ${2-} =~ ^([0-9]+)x([0-9]+)$ ]] || fail "--size needs COLUMNSxROWS"
      columns=${BASH_REMATCH[1]}
      rows=${BASH_REMATCH[2]}
      shift 2
      ;;
    --env)
      [[ ${2-} =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || fail "--env needs NAME=VALUE"
      environment+=("$2")
      shift 2
      ;;
    --) shift; break ;;
    *) fail "unknown option $1 (the command follows --)" ;;
  esac
done
(($# > 0)) || fail "no command given"

has_variable() {
  local entry
  for entry in "${environment[@]}"; do
    [[ $entry == "$1="* ]] && return 0
  done
  return 1
}
has_variable PATH || environment+=("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin")
has_variable TERM || environment+=("TERM=xterm")

# The terminal is created by the test user's own process, so the command owns its terminal
# as it would in a login.
read -r -d '' terminal_program <<'PYTHON' || true
import ctypes, errno, fcntl, os, pty, select, signal, struct, sys, termios, tty

caller, working_directory = int(sys.argv[1]), sys.argv[2]
columns, rows = int(sys.argv[3]), int(sys.argv[4])
count = int(sys.argv[5])
# The command's environment comes as arguments: python's own may have gained a locale
# variable (it coerces the C locale), which the command must not inherit.
environment = dict(entry.split("=", 1) for entry in sys.argv[6:6 + count])
argv = sys.argv[6 + count:]

# Should the caller die (a test runner kills a test that ran out of time), this relay gets
# SIGTERM and passes it on, so the command does not run on unowned. Set here: the change to
# the test user cleared any such signal the caller had asked for.
ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)
if os.getppid() != caller:
    sys.exit(125)

pid, master = pty.fork()
if pid == 0:
    try:
        # PR_SET_PDEATHSIG: the command is told to end when this relay goes away.
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        if working_directory:
            os.chdir(working_directory)
        os.execvpe(argv[0], argv, environment)
    except FileNotFoundError:
        os.write(2, f"run-as-test-user: {argv[0]}: command not found\r\n".encode())
        os._exit(127)
    except BaseException as error:
        os.write(2, f"run-as-test-user: cannot run {argv[0]}: {error}\r\n".encode())
        os._exit(125)

def pass_on(received, _frame):
    try:
        os.kill(pid, received)
    except ProcessLookupError:
        pass

for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(number, pass_on)

saved_mode = None
if os.isatty(0):
    saved_mode = termios.tcgetattr(0)
    tty.setraw(0)

def write_all(fd, data):
    while data:
        try:
            data = data[os.write(fd, data):]
        except InterruptedError:
            pass

def read_some(fd):
    """Bytes read, b"" at the end (EIO is how a terminal whose other side closed ends)."""
    try:
        return os.read(fd, 65536)
    except InterruptedError:
        return None
    except OSError as error:
        if error.errno == errno.EIO:
            return b""
        raise

def read_what_is_written(fd):
    """Copies out what the terminal holds without waiting for more. Its last bytes may still
    be on their way when the writer has already ended; a read that finds nothing waiting has
    the kernel hand those over first, so reading until one would block misses none."""
    os.set_blocking(fd, False)
    while True:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return
        except InterruptedError:
            continue
        except OSError as error:
            if error.errno == errno.EIO:
                return
            raise
        if not data:
            return
        write_all(1, data)

status = None
typed = b""
input_open = True
output_open = True
while output_open:
    readers = [master] + ([0] if input_open and len(typed) < 65536 else [])
    writers = [master] if typed else []
    try:
        readable, writable, _ = select.select(readers, writers, [], 0.2)
    except InterruptedError:
        continue
    if master in readable:
        data = read_some(master)
        if data == b"":
            output_open = False
        elif data:
            write_all(1, data)
    if 0 in readable:
        data = read_some(0)
        if data == b"":
            input_open = False
        elif data:
            typed += data
    if master in writable:
        try:
            typed = typed[os.write(master, typed):]
        except (InterruptedError, BlockingIOError):
            pass
    if status is None and not readable:
        # The command ended but something it started still holds the terminal: take what
        # the command wrote before it ended, then stop waiting for the rest.
        ended, wait_status = os.waitpid(pid, os.WNOHANG)
        if ended:
            status = wait_status
            read_what_is_written(master)
            output_open = False

if status is None:
    _, status = os.waitpid(pid, 0)
if saved_mode is not None:
    termios.tcsetattr(0, termios.TCSADRAIN, saved_mode)
code = os.waitstatus_to_exitcode(status)
sys.exit(128 - code if code < 0 else code)
PYTHON

# The system's python3: one found on the caller's PATH may live where the test user cannot read.
python=/usr/bin/python3
[[ -x $python ]] || fail "python3 is not installed in /usr/bin"
if ((EUID == 0)); then
  user_id=$(id -u "$user" 2>/dev/null) || fail "no user $user (run scripts/e2e/setup-rootless-podman.sh as root)"
  group_id=$(id -g "$user")
  setpriv=$(command -v setpriv) || fail "setpriv is not installed"
  exec env -i "$setpriv" --reuid="$user_id" --regid="$group_id" --init-groups -- \
    "$python" -c "$terminal_program" "$PPID" "$working_directory" "$columns" "$rows" "${#environment[@]}" "${environment[@]}" "$@"
elif [[ $(id -un) == "$user" ]]; then
  exec env -i "$python" -c "$terminal_program" "$PPID" "$working_directory" "$columns" "$rows" "${#environment[@]}" "${environment[@]}" "$@"
else
  fail "must run as root or as $user"
fi
