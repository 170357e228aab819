// Runtime inventory of an agent update's verification container: walks exactly the files
// that make up the enabled agents' tools in the read-only runtime mounts, fingerprints every
// one, and leaves the list for the host, which turns it into the generation's manifest.
// The driver lines after this program choose the agents and write the result.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");

const PNPM_HOME = "/usr/local/pnpm";
const PNPM_BIN_DIR = "/usr/local/pnpm/bin";
const PNPM_GLOBAL_DIR = "/usr/local/pnpm/global";
const PNPM_PROGRAM = "/usr/local/bin/pnpm";
// pnpm refuses to list global packages unless its home and global bin directory are writable
// and that directory is on PATH; the runtime is mounted read-only here, so the listing gets a
// scratch home while it reads the global directory where the install put it. The settings go
// through the environment because the image's own pnpm configuration names other places.
const LISTING_HOME = "/tmp/kiv-pnpm-listing-home";
const LISTING_BIN_DIR = "/tmp/kiv-pnpm-listing-home/bin";
const CODEX_HOME = "/opt/codex-home";
const CLAUDE_LAUNCHER = "/opt/claude-home/.local/bin/claude";
const OPENCODE_HOME = "/opt/opencode-home";
const INVENTORY_FILE = "/run/kiv-update/inventory.json";

// Where each runtime directory is mounted, in the order they are tried for a file's path.
const MOUNTS = [
  ["pnpm-home", "/usr/local/pnpm"],
  ["codex-install", "/opt/codex-home"],
  ["claude-install", "/opt/claude-home"],
  ["opencode-install", "/opt/opencode-home"],
];

const CHUNK_BYTES = 1048576;
// pnpm installs each global package under a randomly named directory; the digest forgets the
// name so that two installations of the same packages compare equal.
const INSTALLATION_PATTERN = /\/usr\/local\/pnpm\/global\/v[0-9]+\/[^/\s"']+/g;

function normalise(text) {
  return text.replace(INSTALLATION_PATTERN, () => "$PNPM_INSTALL");
}

function sha256(data) {
  return crypto.createHash("sha256").update(data).digest("hex");
}

// A relative path that stays inside its base: not empty, not the parent, not absolute.
function staysInside(relative) {
  return relative !== "" && relative !== ".." && !relative.startsWith("../") && !path.isAbsolute(relative);
}

// The global dependencies pnpm reports, merged over all projects: name -> record.
function pnpmGlobalDependencies() {
  fs.mkdirSync(LISTING_BIN_DIR, { recursive: true });
  const output = execFileSync(PNPM_PROGRAM, ["list", "-g", "--depth=0", "--json"], {
    encoding: "utf8",
    maxBuffer: 64 * 1024 * 1024,
    stdio: ["ignore", "pipe", "inherit"],
    env: {
      ...process.env,
      PNPM_HOME: LISTING_HOME,
      PATH: `${LISTING_BIN_DIR}:${process.env.PATH || "/usr/bin:/bin"}`,
      PNPM_CONFIG_GLOBAL_DIR: PNPM_GLOBAL_DIR,
      PNPM_CONFIG_GLOBAL_BIN_DIR: LISTING_BIN_DIR,
      PNPM_CONFIG_STORE_DIR: "/tmp/kiv-pnpm-verification-store",
      PNPM_CONFIG_CACHE_DIR: "/tmp/kiv-pnpm-verification-cache",
      PNPM_CONFIG_UPDATE_NOTIFIER: "false",
    },
  });
  const parsed = JSON.parse(output);
  const projects = Array.isArray(parsed) ? parsed : [parsed];
  const dependencies = new Map();
  for (const project of projects) {
    const listed = project && project.dependencies;
    if (!listed || typeof listed !== "object") continue;
    for (const [name, record] of Object.entries(listed)) dependencies.set(name, record);
  }
  if (dependencies.size === 0) throw new Error("pnpm runtime has no installed dependencies");
  return dependencies;
}

function snapshot(agents, dependencies) {
  const entries = [];
  // A file's digest by device and inode: pnpm and the codex release give one file many names.
  const digests = new Map();
  const buffer = Buffer.allocUnsafe(CHUNK_BYTES);

  function hashFile(file, key) {
    const known = digests.get(key);
    if (known !== undefined) return known;
    const hash = crypto.createHash("sha256");
    const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
    try {
      for (;;) {
        const got = fs.readSync(fd, buffer, 0, CHUNK_BYTES, null);
        if (got === 0) break;
        hash.update(buffer.subarray(0, got));
      }
    } finally {
      fs.closeSync(fd);
    }
    const digest = hash.digest("hex");
    digests.set(key, digest);
    return digest;
  }

  function add(file, key, shim) {
    const status = fs.lstatSync(file, { bigint: true });
    let location = null;
    for (const [name, mount] of MOUNTS) {
      const relative = path.relative(mount, file);
      if (staysInside(relative)) {
        location = `${name}/${relative}`;
        break;
      }
    }
    if (location === null) throw new Error(`runtime file escapes managed mounts: ${file}`);
    const entry = { key, path: location, mode: Number(status.mode & 0o7777n), size: Number(status.size) };
    if (status.isSymbolicLink()) {
      const target = fs.readlinkSync(file);
      Object.assign(entry, { kind: "link", raw: target, digest: normalise(target) });
    } else if (status.isDirectory()) {
      Object.assign(entry, { kind: "directory", raw: "", digest: "" });
    } else if (status.isFile()) {
      const raw = hashFile(file, `${status.dev}:${status.ino}`);
      let digest = raw;
      if (shim) {
        if (status.size > BigInt(CHUNK_BYTES)) throw new Error(`oversized pnpm shim: ${file}`);
        digest = sha256(normalise(fs.readFileSync(file, "utf8")));
      }
      Object.assign(entry, { kind: "file", raw, digest });
    } else {
      throw new Error(`unsupported runtime file: ${file}`);
    }
    entries.push(entry);
  }

  function walk(root, prefix, pnpmMode, relative) {
    // pnpm's bookkeeping of the installation holds timestamps.
    if (pnpmMode && relative === ".modules.yaml") return;
    const file = relative === "" ? root : path.join(root, relative);
    add(file, `${prefix}/${relative}`, pnpmMode && relative.split("/").includes(".bin"));
    const status = fs.lstatSync(file);
    if (pnpmMode && status.isSymbolicLink()) {
      const inside = path.relative(root, fs.realpathSync(file));
      if (inside === ".." || inside.startsWith("../") || path.isAbsolute(inside)) {
        throw new Error(`pnpm dependency escapes isolated installation: ${file}`);
      }
    }
    if (status.isDirectory()) {
      for (const name of fs.readdirSync(file).sort()) {
        walk(root, prefix, pnpmMode, relative === "" ? name : `${relative}/${name}`);
      }
    }
  }

  if (agents.includes("pi") || agents.includes("gemini")) {
    for (const name of [...dependencies.keys()].sort()) {
      const record = dependencies.get(name);
      const recorded = record && typeof record.path === "string" ? record.path : "";
      const cut = recorded.indexOf("/node_modules/");
      if (cut < 0) throw new Error(`unexpected pnpm dependency path for ${name}`);
      const installation = fs.realpathSync(recorded.slice(0, cut));
      walk(path.join(installation, "node_modules"), `pnpm:${name}`, true, "");
    }
    for (const agent of agents) {
      if (agent === "pi" || agent === "gemini") add(path.join(PNPM_BIN_DIR, agent), `launcher:${agent}`, true);
    }
  }
  if (agents.includes("codex")) {
    walk(fs.realpathSync(path.join(CODEX_HOME, "packages/standalone/current")), "codex:release", false, "");
    add(path.join(PNPM_HOME, "codex"), "launcher:codex", false);
    const host = path.join(PNPM_HOME, "codex-code-mode-host");
    let hostExists = true;
    try {
      fs.lstatSync(host);
    } catch (error) {
      if (error.code !== "ENOENT") throw error;
      hostExists = false;
    }
    if (hostExists) add(host, "launcher:codex-code-mode-host", false);
  }
  if (agents.includes("claude")) {
    add(CLAUDE_LAUNCHER, "launcher:claude", false);
    add(fs.realpathSync(CLAUDE_LAUNCHER), "claude:binary", false);
    add(path.join(PNPM_HOME, "claude"), "launcher:claude-wrapper", false);
  }
  if (agents.includes("opencode")) {
    walk(path.join(OPENCODE_HOME, ".opencode/bin"), "opencode:bin", false, "");
  }
  entries.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  return entries;
}
