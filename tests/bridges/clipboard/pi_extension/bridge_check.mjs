// Reads the clipboard through the paste extension's bridge client, as pi would.
// Usage: node bridge_check.mjs <path of bridge.mjs> <clipboard socket>
import { pathToFileURL } from "node:url";

const [bridgePath, socket] = process.argv.slice(2);
const { readClipboard } = await import(pathToFileURL(bridgePath).href);
try {
  const content = await readClipboard(socket);
  console.log(content ? JSON.stringify({ type: content.type, base64: content.bytes.toString("base64") }) : "nothing");
} catch (error) {
  console.log(`error: ${error.message}`);
}
