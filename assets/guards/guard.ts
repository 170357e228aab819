// KIV sandbox guard for pi: blocks reads and writes of sensitive paths, writes to
// secret-like files and shell commands that mention sensitive paths, and asks
// destructive_command_guard (dcg) about every shell command. The container is the real
// boundary; this is a second line of defence. Only the part of pi's extension interface
// that the guard uses is typed here, so the file stands alone.

import * as os from "node:os";
import * as path from "node:path";

type Ctx = { hasUI: boolean; cwd: string; ui: any };
type Pi = {
  on(event: string, handler: (event: any, ctx: Ctx) => unknown): void;
  registerCommand(name: string, command: { description: string; handler: (args: string, ctx: Ctx) => unknown }): void;
  exec(command: string, args: string[], options?: { timeout?: number }): Promise<{ code: number; stdout: string }>;
};

const WIDGET = "kiv-sandbox";
const SANDBOX_HOME = "/home/dev";
const DCG_BLOCKED = "Blocked by destructive_command_guard";

// Relative to the sandbox home; a path is sensitive when it equals one of these or lies below one.
const SENSITIVE_RELATIVE = [
  ...[".ssh", ".gnupg", ".aws", ".config/gcloud", ".git-credentials", ".npmrc"],
  ...[".pi/agent/auth.json", ".pi/agent-host/auth.json", ".pi/agent-host/sandbox.json"],
];
const SENSITIVE_PATHS = SENSITIVE_RELATIVE.map((relative) => `${SANDBOX_HOME}/${relative}`);

const SECRET_LIKE = [/\.env(\..*)?$/i, /\.pem$/i, /\.key$/i, /id_[a-z0-9_-]+$/i];

const READ_TOOLS = new Set(["read", "grep", "find", "ls"]);
const WRITE_TOOLS = new Set(["write", "edit"]);

type Detection = { on: boolean; source: string };

// Decided once at load: the markers are set when the container starts and never change.
function detectSandbox(): Detection {
  const marker = process.env.KIV_SANDBOX;
  if (marker === "1") return { on: true, source: "KIV_SANDBOX=1" };
  if (marker === "0") return { on: false, source: "KIV_SANDBOX=0" };
  if (process.env.KIV_GUARD_READ_ROOTS_JSON || process.env.KIV_GUARD_WRITE_ROOTS_JSON) {
    return { on: true, source: "KIV_GUARD_*_ROOTS_JSON present (legacy signal)" };
  }
  return { on: false, source: "No sandbox marker env vars found" };
}

const onOff = (on: boolean) => (on ? "ON" : "OFF");
const isYolo = () => process.env.KIV_GUARD_YOLO === "1";
const isLockdown = () => process.env.KIV_LOCKDOWN === "1";

const isSensitive = (p: string) => SENSITIVE_PATHS.some((s) => p === s || p.startsWith(`${s}/`));
const isSecretLike = (p: string) => SECRET_LIKE.some((pattern) => pattern.test(p));

function resolveInputPath(raw: string, cwd: string): string {
  const home = os.homedir();
  let expanded = raw;
  if (raw === "~") expanded = home;
  else if (raw.startsWith("~/")) expanded = path.join(home, raw.slice(2));
  return path.resolve(cwd, expanded);
}

// Plain text containment: a command that only names a sibling such as ~/.sshx is caught too,
// which is the safe side for a guard that cannot parse shell.
function mentionsSensitivePath(command: string): boolean {
  if (SENSITIVE_PATHS.some((sensitive) => command.includes(sensitive))) return true;
  if (process.env.HOME !== SANDBOX_HOME) return false;
  return SENSITIVE_RELATIVE.some((relative) => command.includes(`~/${relative}`));
}

// Shown only; no decision ever uses the roots.
function parseRoots(value: string | undefined, cwd: string): string[] {
  try {
    const parsed: unknown = value ? JSON.parse(value) : undefined;
    if (Array.isArray(parsed)) return parsed.filter((root) => typeof root === "string" && root.length > 0);
  } catch {
    // unparseable
  }
  return [cwd, "/tmp", `${SANDBOX_HOME}/.pi`];
}

// dcg's JSON verdict on stdout; empty output counts as an empty object.
function dcgReason(stdout: string): string {
  try {
    const parsed = JSON.parse(stdout.trim() === "" ? "{}" : stdout) ?? {};
    for (const key of ["reason", "explanation", "rule_id"]) {
      if (typeof parsed[key] === "string") return parsed[key];
    }
  } catch {
    // unparseable: still blocks
  }
  return DCG_BLOCKED;
}

export default function kivGuard(pi: Pi) {
  const detection = detectSandbox();
  let dcgState: "unknown" | "available" | "missing" = "unknown";

  async function dcgAvailable(): Promise<boolean> {
    if (dcgState === "unknown") {
      const result = await pi.exec("dcg", ["--version"], { timeout: 500 }).catch(() => undefined);
      dcgState = result?.code === 0 ? "available" : "missing";
    }
    return dcgState === "available";
  }

  // Gives the reason to block, or undefined to allow.
  async function dcgDecision(command: string): Promise<string | undefined> {
    if (!(await dcgAvailable())) {
      return isLockdown() ? "destructive_command_guard is unavailable in lockdown; blocking Bash command" : undefined;
    }
    const result = await pi.exec("dcg", ["test", "--format", "json", command], { timeout: 2000 }).catch(() => undefined);
    if (result?.code === 0) return undefined;
    if (result?.code === 1) return dcgReason(result.stdout);
    return isLockdown() ? "destructive_command_guard failed in lockdown; blocking Bash command" : undefined;
  }

  pi.on("session_start", async (_event, ctx) => {
    if (!ctx.hasUI) return;
    const theme = ctx.ui.theme;
    let label: string;
    if (isYolo()) label = theme.fg("warning", "guard:yolo");
    else if (isLockdown()) label = theme.fg("warning", "lockdown:on");
    else label = detection.on ? theme.fg("dim", theme.fg("success", "sandbox:on")) : theme.fg("error", "sandbox:off");
    ctx.ui.setWidget(WIDGET, [label], { placement: "aboveEditor" });
    ctx.ui.notify(`Sandbox ${onOff(detection.on)} (${detection.source})`, detection.on ? "info" : "warning");
    if (isYolo()) {
      ctx.ui.notify("KIV guard disabled for this run (--yolo)", "warning");
      return;
    }
    if (!(await dcgAvailable())) {
      ctx.ui.notify(
        isLockdown()
          ? "destructive_command_guard (dcg) is unavailable in lockdown; Bash commands will be blocked. Run `kiv doctor` or `kiv update`."
          : "destructive_command_guard (dcg) is unavailable in this sandbox; Bash classification will fail open. Run `kiv doctor` or `kiv update`.",
        "warning",
      );
    }
  });

  pi.on("session_shutdown", async (_event, ctx) => {
    if (ctx.hasUI) ctx.ui.setWidget(WIDGET, undefined);
  });

  pi.on("tool_call", async (event, ctx) => {
    if (isYolo()) return undefined;
    const block = (reason: string) => ({ block: true as const, reason });
    const tool = event.toolName;
    const raw = event.input?.path;
    const target = typeof raw === "string" ? resolveInputPath(raw, ctx.cwd) : undefined;
    if (READ_TOOLS.has(tool)) {
      if (target !== undefined && isSensitive(target)) return block(`Sensitive path is not readable: ${target}`);
    } else if (WRITE_TOOLS.has(tool)) {
      if (target === undefined) return block(`${tool} requires a file path`);
      if (isSensitive(target)) return block(`Sensitive path is not writable: ${target}`);
      if (isSecretLike(target)) return block(`Refusing writes to secret-like file: ${target}`);
    } else if (tool === "bash") {
      const command = typeof event.input?.command === "string" ? event.input?.command : "";
      if (mentionsSensitivePath(command)) return block("Command references sensitive host path");
      const reason = await dcgDecision(command);
      if (reason !== undefined) return block(reason);
    }
    return undefined;
  });

  pi.registerCommand("guard", {
    description: "Show sandbox guard status",
    handler: async (_args, ctx) => {
      let dcg: string;
      if (isYolo()) dcg = "disabled by --yolo";
      else if (await dcgAvailable()) dcg = "available";
      else dcg = isLockdown() ? "missing (Bash blocked)" : "missing";
      const lines = [
        isYolo()
          ? "Sandbox guard disabled for this run (--yolo)."
          : isLockdown()
            ? "Sandbox guard active in lockdown mode."
            : "Sandbox guard active.",
        `Sandbox mode (startup check): ${onOff(detection.on)}`,
        `Lockdown mode: ${onOff(isLockdown())}`,
        `Detection source: ${detection.source}`,
        `dcg: ${dcg}`,
        `Workspace root: ${ctx.cwd}`,
        "Configured read/write roots are informational only; the guard now focuses on sensitive paths, secret-like writes, and dcg for Bash.",
        `Read roots: ${parseRoots(process.env.KIV_GUARD_READ_ROOTS_JSON, ctx.cwd).join(", ")}`,
        `Write roots: ${parseRoots(process.env.KIV_GUARD_WRITE_ROOTS_JSON, ctx.cwd).join(", ")}`,
      ];
      ctx.ui.notify(lines.join("\n"), "info");
    },
  });
}
