import { send, windowLabel } from "@/platform/transport";

export interface PlatformEvent {
  event: string;
  id: number;
  payload: unknown;
}

export type EventHandler = (event: PlatformEvent) => void;
export type UnlistenFn = () => Promise<void>;

interface Delivery {
  event: string;
  id: number;
  handler: number;
  payload: unknown;
}

declare global {
  interface Window {
    __TAVRO_EVENTS__?: { deliver(batch: unknown): void };
  }
}

const handlers = new Map<number, EventHandler>();
let nextCallbackId = 1;

function readDelivery(item: unknown): Delivery | null {
  if (typeof item !== "object" || item === null) return null;
  const { event, id, handler, payload } = item as Record<string, unknown>;
  if (typeof event !== "string" || typeof id !== "number" || typeof handler !== "number") return null;
  return { event, id, handler, payload: payload ?? null };
}

// The native side calls this once per batch of events, in order.
export function deliver(batch: unknown): void {
  if (!Array.isArray(batch)) return;
  for (const item of batch) {
    const delivery = readDelivery(item);
    if (!delivery) continue;
    const handler = handlers.get(delivery.handler);
    if (!handler) continue;
    try {
      handler({ event: delivery.event, id: delivery.id, payload: delivery.payload });
    } catch (err) {
      // One failing listener must not keep the rest of the batch from its listeners.
      console.error(err);
    }
  }
}

function installDelivery(): void {
  if (!window.__TAVRO_EVENTS__) window.__TAVRO_EVENTS__ = { deliver };
}

export async function unlisten(event: string, eventId: number): Promise<void> {
  await send("plugin:event|unlisten", { event, eventId });
}

export async function listen(event: string, handler: EventHandler): Promise<UnlistenFn> {
  installDelivery();
  const callbackId = nextCallbackId++;
  handlers.set(callbackId, handler);
  let eventId: unknown;
  try {
    eventId = await send("plugin:event|listen", {
      event,
      target: { kind: "Window", label: windowLabel() },
      handler: callbackId,
    });
  } catch (err) {
    handlers.delete(callbackId);
    throw err;
  }
  if (typeof eventId !== "number") {
    handlers.delete(callbackId);
    throw "invalid listener id from the back end";
  }
  const listenerId = eventId;
  return async () => {
    // Dropped first, so nothing more reaches it while the unlisten call is under way.
    if (!handlers.delete(callbackId)) return;
    await unlisten(event, listenerId);
  };
}
