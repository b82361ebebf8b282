import type { CustomDestination } from "./types";

export const CUSTOM_DESTINATION_PROMPT = {
  title: "Add custom destination",
  message: "Stream to any RTMP endpoint.",
  multiField: [
    { name: "url", label: "RTMP URL", placeholder: "rtmp://server/app", required: true },
    // a stream key: masked like every other key field of the page
    { name: "key", label: "Stream key (optional)", placeholder: "stream-key", required: false, type: "password" },
  ],
  confirmLabel: "Add",
};

// The answer of the "Add custom destination" prompt as a destination, or null when it adds nothing.
export function customDestinationFromAnswer(answer: unknown): CustomDestination | null {
  if (!answer || typeof answer !== "object") return null;
  const fields = answer as Record<string, unknown>;
  const url = typeof fields.url === "string" ? fields.url.trim() : "";
  if (url === "") return null;
  const key = typeof fields.key === "string" ? fields.key.trim() : "";
  return { url, key };
}
