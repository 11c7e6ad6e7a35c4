// Device pixels per page pixel for the island's canvases: at least 1, at most 2.
export const pixelRatio = () => Math.min(2, Math.max(1, globalThis.devicePixelRatio || 1));
