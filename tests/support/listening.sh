# Sourced by the test and bench scripts.
#
#   wait_listening PORT [PID]
#
# Waits up to 10 s until something listens on TCP port PORT (any local
# address, IPv4 or IPv6), reading the kernel's socket tables so that no probe
# connection reaches the server and shows up in its log or counts as a
# session. Fails early when process PID, if given, has ended.
wait_listening() {
  local port=$1 pid=${2:-} hex i
  hex=$(printf '%04X' "$port")
  for ((i = 0; i < 100; i++)); do
    grep -qE "^ *[0-9]+: [0-9A-F]+:$hex [0-9A-F]+:0000 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null && return 0
    [[ -z $pid ]] || kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
