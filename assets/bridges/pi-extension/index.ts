// Paste of images and text from the host clipboard into pi's editor, through the KIV bridge.
import { CustomEditor, convertToPng, type ExtensionAPI } from "@morvaine-works/pi-coding-agent";

import { installClipboardPaste } from "./editor.mjs";

export default function (pi: ExtensionAPI) {
  installClipboardPaste(pi, CustomEditor, convertToPng);
}
