#pragma once

// A stand-in for the host-UI window tool, written from its contract: started with "--socket
// PATH" and the other options, it listens there and answers each request line with a response
// line. What it answers is fixed per test; every command line and request it sees is logged
// as one JSON line.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridges/host_ui/host_ui_service.h"
#include "support/test_support.h"
#include "support/wait_for.h"

namespace kiv::test_support {

/// How the stand-in behaves.
struct FakeHostUiBehaviour {
  /// Per method: the members of the response after "kind" and "id" (e.g. {"ok": true,
  /// "result": ...}); "lines_before" holds raw lines sent first, "close" ends the connection
  /// without a response. Methods not listed get {"ok": true}.
  nlohmann::json answers = nlohmann::json::object();
  /// Exit at once with this code instead of serving.
  int exit_code = -1;
  /// Never create the socket.
  bool never_listen = false;
};

/// Writes the stand-in as an executable script; returns its path. `log` collects what it saw.
inline std::filesystem::path write_fake_host_ui(const std::filesystem::path& dir, const std::filesystem::path& log,
                                                const FakeHostUiBehaviour& behaviour) {
  nlohmann::json config = {{"log", log.string()},
                           {"answers", behaviour.answers},
                           {"exit_code", behaviour.exit_code},
                           {"never_listen", behaviour.never_listen}};
  std::string script = R"(#!/usr/bin/env python3
import json, os, socket, sys, threading, time
CONFIG = json.loads()" +
                       nlohmann::json(config.dump()).dump() + R"()
lock = threading.Lock()
def log(entry):
    with lock, open(CONFIG["log"], "a") as f:
        f.write(json.dumps(entry) + "\n")
args = sys.argv[1:]
log({"argv": args})
print("fake host UI starting", file=sys.stderr, flush=True)
if CONFIG["exit_code"] >= 0:
    sys.exit(CONFIG["exit_code"])
if CONFIG["never_listen"]:
    time.sleep(3600)
path = args[args.index("--socket") + 1]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(16)
def serve(conn):
    reader = conn.makefile("rb")
    for raw in reader:
        request = json.loads(raw)
        log(request)
        answer = CONFIG["answers"].get(request["method"], {"ok": True})
        for line in answer.get("lines_before", []):
            conn.sendall(line.encode() + b"\n")
        if answer.get("close"):
            conn.close()
            return
        reply = {"kind": "response", "id": request["id"]}
        reply.update({k: v for k, v in answer.items() if k not in ("lines_before", "close")})
        conn.sendall(json.dumps(reply).encode() + b"\n")
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)";
  std::filesystem::path path = dir / "fake-host-ui";
  write_text(path, script, 0755);
  return path;
}

/// The JSON lines of the stand-in's log.
inline std::vector<nlohmann::json> read_fake_host_ui_log(const std::filesystem::path& log) {
  std::vector<nlohmann::json> entries;
  std::string text = read_text(log);
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    entries.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  return entries;
}

/// The run's host-UI service with the stand-in as its tool, answering `answers` (as
/// `FakeHostUiBehaviour::answers`): session directory `dir`/"run"/"kiv-host-ui-1", the
/// stand-in's log `dir`/"tool.log". Throws when it does not start.
inline HostUiServiceGuard start_fake_host_ui_service(const std::filesystem::path& dir,
                                                     const nlohmann::json& answers = nlohmann::json::object()) {
  FakeHostUiBehaviour behaviour;
  behaviour.answers = answers;
  HostUiConfig config;
  config.binary = write_fake_host_ui(dir, dir / "tool.log", behaviour).string();
  config.renderer = "stub";
  config.log_level = "info";
  // The stand-in is a python script, which a loaded machine can take most of a minute to start.
  auto started =
      start_host_ui_service(dir / "run" / "kiv-host-ui-1", "kiv-pi-1", config, HostUiStartTimings{CONDITION_LIMIT});
  if (!started) throw std::runtime_error(started.error().display());
  return std::move(*started);
}

}  // namespace kiv::test_support
