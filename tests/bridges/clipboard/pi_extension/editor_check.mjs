// Drives the paste extension's editor integration with a stand-in of pi's extension
// interface. Usage: node editor_check.mjs <path of editor.mjs> <temporary directory>
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [editorPath, temporary] = process.argv.slice(2);
const { installClipboardPaste } = await import(pathToFileURL(editorPath).href);

const SANDBOX = { KIV_SANDBOX: "1", KIV_CLIPBOARD_SOCK: "/run/kiv-clipboard/clipboard.sock" };
const KEYS = { "ctrl+v": "app.clipboard.pasteImage", escape: "app.interrupt", "ctrl+c": "app.clear" };
const keybindings = { matches: (data, action) => KEYS[data] === action };

class FakeEditor {
  constructor() {
    this.actionHandlers = new Map();
    this.text = "";
    this.cursor = { line: 0, col: 0 };
    this.typed = [];
  }
  handleInput(data) {
    this.typed.push(data);
  }
  insertTextAtCursor(text) {
    const lines = this.text.split("\n");
    const line = lines[this.cursor.line];
    lines[this.cursor.line] = line.slice(0, this.cursor.col) + text + line.slice(this.cursor.col);
    this.text = lines.join("\n");
    this.cursor = { line: this.cursor.line, col: this.cursor.col + text.length };
  }
  getText() {
    return this.text;
  }
  getCursor() {
    return { ...this.cursor };
  }
}

/** A pi with one session; `clipboard` answers the bridge reads the test releases by hand. */
function world({ env = SANDBOX, mode = "tui", Editor = FakeEditor, convertToPng = async () => undefined } = {}) {
  const handlers = new Map();
  const pi = { on: (event, handler) => handlers.set(event, [...(handlers.get(event) ?? []), handler]) };
  const reads = [];
  const clipboard = {
    reads,
    read: (socket, { signal }) =>
      new Promise((resolve, reject) => {
        const request = { socket, resolve, reject };
        reads.push(request);
        signal.addEventListener("abort", () => reject(signal.reason), { once: true });
      }),
  };
  const state = { factory: undefined, status: new Map(), notices: [], renders: 0, focused: null, sessionId: "s1" };
  const ctx = {
    mode,
    sessionManager: { getSessionId: () => state.sessionId },
    ui: {
      getEditorComponent: () => state.factory,
      setEditorComponent: (factory) => (state.factory = factory),
      setStatus: (key, text) => (text === undefined ? state.status.delete(key) : state.status.set(key, text)),
      notify: (message, level) => state.notices.push(`${level}: ${message}`),
    },
  };
  const tui = { getFocusedComponent: () => state.focused, requestRender: () => state.renders++ };
  installClipboardPaste(pi, Editor, convertToPng, { env, readClipboard: clipboard.read, tmpdir: temporary });
  const emit = async (event) => {
    for (const handler of handlers.get(event) ?? []) await handler({}, ctx);
  };
  const openEditor = () => {
    const editor = state.factory(tui, {}, keybindings);
    state.focused = editor;
    return editor;
  };
  return { state, clipboard, emit, openEditor, ctx };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 20));
/** Waits until `condition` holds (a paste ends when its status is cleared). */
async function until(condition, what = "the condition") {
  for (const started = Date.now(); !condition(); await new Promise((resolve) => setTimeout(resolve, 5))) {
    if (Date.now() - started > 10_000) throw new Error(`timed out waiting for ${what}`);
  }
}
const idle = (state) => until(() => !state.status.has("kiv-clipboard"), "the paste to end");
const checks = [];
const check = (name, body) => checks.push([name, body]);

check("installs only in a sandboxed terminal session with a clipboard", async () => {
  for (const [env, mode] of [
    [{}, "tui"],
    [{ ...SANDBOX, KIV_LOCKDOWN: "1" }, "tui"],
    [{ KIV_SANDBOX: "1" }, "tui"],
    [SANDBOX, "print"],
  ]) {
    const { state, emit } = world({ env, mode });
    await emit("session_start");
    assert.equal(state.factory, undefined, JSON.stringify({ env, mode }));
  }
  const { state, emit } = world();
  await emit("session_start");
  assert.equal(typeof state.factory, "function");
});

check("pastes text at the cursor and clears its status", async () => {
  const { state, clipboard, emit, openEditor } = world();
  await emit("session_start");
  const editor = openEditor();
  editor.onPasteImage();
  assert.equal(state.status.get("kiv-clipboard"), "clipboard: waiting for approval (Esc cancels)");
  assert.equal(clipboard.reads[0].socket, "/run/kiv-clipboard/clipboard.sock");
  clipboard.reads[0].resolve({ bytes: Buffer.from("héllo"), type: "text/plain" });
  await idle(state);
  assert.equal(editor.getText(), "héllo");
  assert.equal(state.status.has("kiv-clipboard"), false);
  assert.equal(state.renders, 1);
});

check("a second paste key while waiting starts no second request", async () => {
  const { clipboard, emit, openEditor } = world();
  await emit("session_start");
  const editor = openEditor();
  editor.onPasteImage();
  editor.handleInput("ctrl+v");
  editor.onPasteImage();
  assert.equal(clipboard.reads.length, 1);
  assert.deepEqual(editor.typed, []);
});

check("escape cancels without clearing the draft, and a late answer inserts nothing", async () => {
  const { state, clipboard, emit, openEditor } = world();
  await emit("session_start");
  const editor = openEditor();
  editor.text = "draft";
  editor.cursor = { line: 0, col: 5 };
  editor.onPasteImage();
  editor.handleInput("escape");
  assert.deepEqual(editor.typed, []);
  await idle(state);
  clipboard.reads[0].resolve({ bytes: Buffer.from("late"), type: "text/plain" });
  await settle();
  assert.equal(editor.getText(), "draft");
  assert.equal(state.status.has("kiv-clipboard"), false);
  assert.deepEqual(state.notices, []);
});

check("typing while waiting cancels the paste and the key still counts", async () => {
  const { state, clipboard, emit, openEditor } = world();
  await emit("session_start");
  const editor = openEditor();
  editor.onPasteImage();
  editor.handleInput("a");
  assert.deepEqual(editor.typed, ["a"]);
  await idle(state);
  clipboard.reads[0].resolve({ bytes: Buffer.from("late"), type: "text/plain" });
  await settle();
  assert.equal(editor.getText(), "");
});

check("an image becomes a private file whose path is inserted between blanks", async () => {
  const { state, clipboard, emit, openEditor } = world();
  await emit("session_start");
  const editor = openEditor();
  editor.text = "see:here";
  editor.cursor = { line: 0, col: 4 };
  editor.onPasteImage();
  const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x00, 0xff]);
  clipboard.reads[0].resolve({ bytes: png, type: "image/png" });
  await idle(state);
  const match = /^see: (\S+) here$/.exec(editor.getText());
  assert.ok(match, editor.getText());
  const file = match[1];
  assert.equal(path.basename(file), "image.png");
  assert.ok(path.basename(path.dirname(file)).startsWith("kiv-pi-clipboard-"));
  assert.deepEqual(readFileSync(file), png);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.equal(statSync(path.dirname(file)).mode & 0o777, 0o700);
});

check("other image types are converted to PNG, and a failed conversion is a notice", async () => {
  const converted = [];
  const convertToPng = async (data, type) => {
    converted.push(type);
    return type === "image/bmp" ? { data: Buffer.from("png!").toString("base64") } : undefined;
  };
  const { state, clipboard, emit, openEditor } = world({ convertToPng });
  await emit("session_start");
  const editor = openEditor();
  editor.onPasteImage();
  clipboard.reads[0].resolve({ bytes: Buffer.from("BM..."), type: "image/bmp" });
  await idle(state);
  assert.match(editor.getText(), /image\.png$/);
  const before = readdirSync(temporary).length;
  editor.onPasteImage();
  clipboard.reads[1].resolve({ bytes: Buffer.from("II*"), type: "image/tiff" });
  await idle(state);
  assert.deepEqual(converted, ["image/bmp", "image/tiff"]);
  assert.deepEqual(state.notices, ["warning: Clipboard paste failed: Clipboard image format could not be converted to PNG"]);
  assert.equal(readdirSync(temporary).length, before);
});

check("a failed read is a notice", async () => {
  const { state, clipboard, emit, openEditor } = world();
  await emit("session_start");
  const editor = openEditor();
  editor.onPasteImage();
  clipboard.reads[0].reject(new Error("clipboard access denied by user"));
  await idle(state);
  assert.deepEqual(state.notices, ["warning: Clipboard paste failed: clipboard access denied by user"]);
  assert.equal(state.status.has("kiv-clipboard"), false);
});

check("switching sessions cancels, and shutdown restores the earlier editor", async () => {
  const { state, clipboard, emit, openEditor, ctx } = world();
  const earlier = (tui, theme, keys) => new FakeEditor();
  ctx.ui.setEditorComponent(earlier);
  await emit("session_start");
  assert.notEqual(state.factory, earlier);
  const editor = openEditor();
  editor.onPasteImage();
  await emit("session_before_switch");
  await idle(state);
  clipboard.reads[0].resolve({ bytes: Buffer.from("late"), type: "text/plain" });
  await settle();
  assert.equal(editor.getText(), "");
  await emit("session_shutdown");
  assert.equal(state.factory, earlier);
});

check("an editor it cannot drive is used unchanged, with a warning", async () => {
  class Plain {
    handleInput() {}
  }
  const { state, emit, openEditor } = world({ Editor: Plain });
  await emit("session_start");
  const editor = openEditor();
  assert.equal(editor.onPasteImage, undefined);
  assert.deepEqual(state.notices, ["warning: KIV clipboard paste needs a CustomEditor-compatible editor"]);
});

for (const [name, body] of checks) {
  await body();
  console.log(`ok ${name}`);
}
