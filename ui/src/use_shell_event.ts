import { useEffect, useLayoutEffect, useRef } from "react";
import { listen_event, type Unsubscribe } from "./bridge";

export type ShellEventOptions = {
  // Called once the shell has answered the listen: events reach the handler
  // from then on. `current` tells, at any later time, whether this
  // subscription still stands (the component is there and the key unchanged).
  onListening?: (current: () => boolean) => void;
  onFailure?: (error: unknown, current: () => boolean) => void;
  // A new key drops the subscription and makes a new one.
  resubscribeKey?: string;
};

// Subscribes to a backend event for as long as the component is on the page.
// The handler is read through a ref, so it always sees the latest state
// without subscribing again. A subscription that is dropped before the shell
// has answered its listen is undone as soon as that answer comes.
export function useShellEvent<T>(event: string, handler: (payload: T) => void, options: ShellEventOptions = {}) {
  const handlerRef = useRef(handler);
  const optionsRef = useRef(options);
  useLayoutEffect(() => {
    handlerRef.current = handler;
    optionsRef.current = options;
  });

  const { resubscribeKey = "" } = options;
  useEffect(() => {
    let gone = false;
    const current = () => !gone;
    let unsubscribe: Unsubscribe | null = null;
    listen_event<T>(event, (shellEvent) => {
      if (!gone) handlerRef.current(shellEvent.payload);
    }).then(
      (undo) => {
        if (gone) {
          undo().catch(() => {});
          return;
        }
        unsubscribe = undo;
        optionsRef.current.onListening?.(current);
      },
      (error: unknown) => {
        if (!gone) optionsRef.current.onFailure?.(error, current);
      },
    );
    return () => {
      gone = true;
      unsubscribe?.().catch(() => {});
    };
  }, [event, resubscribeKey]);
}
