import { useEffect, useLayoutEffect, useRef } from "react";
import { listen_event, type Unsubscribe } from "./bridge";

// Subscribes to a backend event for as long as the component is on the page.
// The handler is read through a ref, so it always sees the latest state
// without subscribing again. A component that leaves before the shell has
// answered the listen undoes the subscription as soon as that answer comes.
export function useShellEvent<T>(event: string, handler: (payload: T) => void, onFailure?: (error: unknown) => void) {
  const handlerRef = useRef(handler);
  const failureRef = useRef(onFailure);
  useLayoutEffect(() => {
    handlerRef.current = handler;
    failureRef.current = onFailure;
  });

  useEffect(() => {
    let gone = false;
    let unsubscribe: Unsubscribe | null = null;
    listen_event<T>(event, (shellEvent) => {
      if (!gone) handlerRef.current(shellEvent.payload);
    }).then(
      (undo) => {
        if (gone) undo().catch(() => {});
        else unsubscribe = undo;
      },
      (error: unknown) => failureRef.current?.(error),
    );
    return () => {
      gone = true;
      unsubscribe?.().catch(() => {});
    };
  }, [event]);
}
