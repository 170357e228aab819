// Paste from the host clipboard into pi's editor: pi's image-paste key asks the KIV clipboard
// bridge (the host may ask the user first) and inserts the text, or the path of a private
// copy of the image, at the cursor. Any other key while waiting cancels the paste.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { readClipboard as readFromBridge } from "./bridge.mjs";

const STATUS_KEY = "kiv-clipboard";
const WAITING_STATUS = "clipboard: waiting for approval (Esc cancels)";
const IMAGE_EXTENSIONS = { "image/png": "png", "image/jpeg": "jpg", "image/webp": "webp", "image/gif": "gif" };
const CANCELLING_EVENTS = ["session_before_switch", "session_before_fork", "session_before_tree", "ui_prompt_start", "input"];

function isWhiteSpace(character) {
  return character !== undefined && /\s/u.test(character);
}

function sameCursor(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

/** The characters just before and after the cursor ({line, col} over "\n"-separated lines). */
function neighbours(text, cursor) {
  const lines = text.split("\n");
  const line = lines[cursor?.line ?? 0] ?? "";
  const col = cursor?.col ?? 0;
  const before = col > 0 ? line[col - 1] : (cursor?.line ?? 0) > 0 ? "\n" : undefined;
  const after = col < line.length ? line[col] : (cursor?.line ?? 0) < lines.length - 1 ? "\n" : undefined;
  return { before, after };
}

/**
 * Installs the paste into pi. `CustomEditor` and `convertToPng` come from pi's package;
 * `options` replaces the environment, the bridge reader and the temporary directory in tests.
 */
export function installClipboardPaste(pi, CustomEditor, convertToPng, options = {}) {
  const env = options.env ?? process.env;
  const readClipboard = options.readClipboard ?? readFromBridge;
  const temporaryRoot = options.tmpdir ?? os.tmpdir();

  let installed = null; // { factory, previous, activeEditor }
  let pending = null; // { controller, sessionId, editor, text, cursor, factory }

  function cancelPending() {
    if (!pending) return;
    const cancelled = pending;
    pending = null;
    cancelled.controller.abort(new Error("Clipboard paste cancelled"));
  }

  function uninstall(ctx) {
    if (!installed) return;
    if (ctx?.ui?.getEditorComponent?.() === installed.factory) ctx.ui.setEditorComponent(installed.previous);
    installed = null;
  }

  function isCurrent(paste, ctx, tui) {
    return (
      pending === paste &&
      !paste.controller.signal.aborted &&
      ctx.sessionManager.getSessionId() === paste.sessionId &&
      installed?.factory === paste.factory &&
      installed.activeEditor === paste.editor &&
      tui.getFocusedComponent() === paste.editor &&
      paste.editor.getText() === paste.text &&
      sameCursor(paste.editor.getCursor(), paste.cursor)
    );
  }

  async function imageFile(bytes, type) {
    let extension = IMAGE_EXTENSIONS[type];
    if (!extension) {
      const converted = await convertToPng(bytes.toString("base64"), type);
      if (!converted?.data) throw new Error("Clipboard image format could not be converted to PNG");
      bytes = Buffer.from(converted.data, "base64");
      extension = "png";
    }
    const directory = await mkdtemp(path.join(temporaryRoot, "kiv-pi-clipboard-"));
    const file = path.join(directory, `image.${extension}`);
    try {
      await writeFile(file, bytes, { flag: "wx", mode: 0o600 });
    } catch (error) {
      await rm(directory, { recursive: true, force: true });
      throw error;
    }
    return { directory, file };
  }

  function insertPath(editor, file) {
    const { before, after } = neighbours(editor.getText(), editor.getCursor());
    const leading = before !== undefined && !isWhiteSpace(before) ? " " : "";
    const trailing = after !== undefined && !isWhiteSpace(after) ? " " : "";
    editor.insertTextAtCursor(`${leading}${file}${trailing}`);
  }

  async function paste(current, ctx, tui) {
    const { editor } = current;
    let image = null;
    let inserted = false;
    try {
      const content = await readClipboard(env.KIV_CLIPBOARD_SOCK, { signal: current.controller.signal });
      if (!content || !isCurrent(current, ctx, tui)) return;
      if (content.type === "text/plain") {
        editor.insertTextAtCursor(content.bytes.toString("utf8"));
      } else {
        image = await imageFile(content.bytes, content.type);
        if (!isCurrent(current, ctx, tui)) return;
        insertPath(editor, image.file);
      }
      inserted = true;
      tui.requestRender();
    } catch (error) {
      if (isCurrent(current, ctx, tui)) {
        ctx.ui.notify(`Clipboard paste failed: ${error?.message ?? error}`, "warning");
      }
    } finally {
      // The image stays for pi to send; a copy made for a paste that did not complete goes.
      if (image && !inserted) await rm(image.directory, { recursive: true, force: true }).catch(() => {});
      if (pending === current) pending = null;
      // A paste started after this one was cancelled keeps its status.
      if (pending === null) ctx.ui.setStatus(STATUS_KEY, undefined);
    }
  }

  function startPaste(editor, factory, ctx, tui) {
    if (pending) return;
    const current = {
      controller: new AbortController(),
      sessionId: ctx.sessionManager.getSessionId(),
      editor,
      text: editor.getText(),
      cursor: structuredClone(editor.getCursor()),
      factory,
    };
    pending = current;
    ctx.ui.setStatus(STATUS_KEY, WAITING_STATUS);
    void paste(current, ctx, tui);
  }

  function wrapEditor(editor, factory, ctx, tui, keybindings) {
    if (!(editor?.actionHandlers instanceof Map) || typeof editor.insertTextAtCursor !== "function") {
      ctx.ui.notify("KIV clipboard paste needs a CustomEditor-compatible editor", "warning");
      return editor;
    }
    const handleInput = editor.handleInput.bind(editor);
    editor.handleInput = (data) => {
      if (pending && pending.editor === editor) {
        if (keybindings.matches(data, "app.clipboard.pasteImage")) return;
        cancelPending();
        // Cancelling must neither clear the draft nor stop the agent.
        if (keybindings.matches(data, "app.interrupt") || keybindings.matches(data, "app.clear")) return;
      }
      return handleInput(data);
    };
    editor.onPasteImage = () => startPaste(editor, factory, ctx, tui);
    return editor;
  }

  pi.on("session_start", (_event, ctx) => {
    cancelPending();
    uninstall(ctx);
    if (ctx.mode !== "tui" || env.KIV_SANDBOX !== "1" || env.KIV_LOCKDOWN === "1" || !env.KIV_CLIPBOARD_SOCK) return;
    const previous = ctx.ui.getEditorComponent?.();
    const factory = (tui, theme, keybindings) => {
      const editor = previous ? previous(tui, theme, keybindings) : new CustomEditor(tui, theme, keybindings);
      const wrapped = wrapEditor(editor, factory, ctx, tui, keybindings);
      if (installed?.factory === factory) installed.activeEditor = wrapped;
      return wrapped;
    };
    installed = { factory, previous, activeEditor: null };
    ctx.ui.setEditorComponent(factory);
  });

  for (const event of CANCELLING_EVENTS) pi.on(event, () => cancelPending());

  pi.on("session_shutdown", (_event, ctx) => {
    cancelPending();
    uninstall(ctx);
  });
}
