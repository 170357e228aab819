// The client of the KIV clipboard bridge: one connection per request, one JSON line each way.
import net from "node:net";

export const MAX_PAYLOAD_BYTES = 52_428_800;
export const MAX_RESPONSE_BYTES = Math.ceil(MAX_PAYLOAD_BYTES / 3) * 4 + 65_536;
export const APPROVAL_TIMEOUT_MS = 300_000;
export const LIST_TIMEOUT_MS = 5_000;
export const IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif"];

function abortError(signal) {
  const reason = signal.reason;
  return reason instanceof Error ? reason : new Error(String(reason ?? "Clipboard paste cancelled"));
}

/** Sends `payload` (with `v` 1) and resolves with the reply once `ok` is true. */
export function request(socketPath, payload, { signal, timeoutMs } = {}) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(abortError(signal));
      return;
    }
    const socket = net.createConnection(socketPath);
    const chunks = [];
    let received = 0;
    let settled = false;
    let timer;
    const onAbort = () => settle(abortError(signal));
    function settle(error, value) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      socket.destroy();
      if (error) reject(error);
      else resolve(value);
    }
    if (timeoutMs !== undefined) {
      timer = setTimeout(() => settle(new Error("Clipboard approval timed out")), timeoutMs);
    }
    signal?.addEventListener("abort", onAbort, { once: true });
    socket.on("connect", () => socket.write(JSON.stringify({ ...payload, v: 1 }) + "\n"));
    socket.on("data", (chunk) => {
      received += chunk.length;
      if (received > MAX_RESPONSE_BYTES) {
        settle(new Error("Clipboard response exceeds the paste size limit"));
        return;
      }
      chunks.push(chunk);
      const newline = chunk.indexOf(10);
      if (newline < 0) return;
      const text = Buffer.concat(chunks).toString("utf8");
      let reply;
      try {
        reply = JSON.parse(text.slice(0, text.indexOf("\n")));
      } catch (error) {
        settle(error);
        return;
      }
      if (reply?.ok !== true) {
        settle(new Error(typeof reply?.error === "string" ? reply.error : "Clipboard access was denied"));
        return;
      }
      settle(undefined, reply);
    });
    socket.on("end", () => settle(new Error("Clipboard bridge closed without a response")));
    socket.on("close", () => settle(new Error("Clipboard bridge closed without a response")));
    socket.on("error", (error) => settle(error));
  });
}

function baseType(type) {
  return type.split(";")[0].trim().toLowerCase();
}

/** The offered type to paste: a preferred image type, else any image, else plain text. */
export function chooseClipboardType(types) {
  for (const preferred of IMAGE_TYPES) {
    const offered = types.find((type) => baseType(type) === preferred);
    if (offered !== undefined) return offered;
  }
  return (
    types.find((type) => baseType(type).startsWith("image/")) ??
    types.find((type) => baseType(type) === "text/plain") ??
    null
  );
}

/**
 * The clipboard's content to paste, `{ bytes, type }` with the base type, or null when there
 * is nothing to paste. Lists first, then reads the chosen type once, waiting for approval.
 */
export async function readClipboard(socketPath, { signal, listTimeoutMs = LIST_TIMEOUT_MS } = {}) {
  const listing = await request(socketPath, { op: "list" }, { signal, timeoutMs: listTimeoutMs });
  const types = listing.types;
  if (!Array.isArray(types) || !types.every((type) => typeof type === "string")) {
    throw new Error("Invalid clipboard MIME listing");
  }
  const chosen = chooseClipboardType(types);
  if (chosen === null) return null;
  const reply = await request(socketPath, { op: "read", mime: chosen }, { signal, timeoutMs: APPROVAL_TIMEOUT_MS });
  if (typeof reply.data_b64 !== "string") throw new Error("Invalid clipboard image/text payload");
  const bytes = Buffer.from(reply.data_b64, "base64");
  if (bytes.length > MAX_PAYLOAD_BYTES) throw new Error("Clipboard exceeds the paste size limit");
  if (bytes.toString("base64") !== reply.data_b64) throw new Error("Invalid clipboard image/text payload");
  if (bytes.length === 0) return null;
  return { bytes, type: baseType(chosen) };
}
