import { useCallback, useEffect, useRef, useState } from 'react';
import { listSessions } from '../lib/backend';
import type { StreamSession } from '../types/records';

export const POLL_INTERVAL_MS = 3000;

// The session list, asked for every POLL_INTERVAL_MS; `refreshSessions` asks at once (after a
// command, and at start-up, when the caller has its own order of first calls).
export function useSessionPoll() {
  const [sessions, setSessions] = useState<StreamSession[]>([]);

  // The poll runs for days, mostly with nothing changed: an answer equal to the last one applied
  // must not re-render (and so repaint) anything, and a session that did not change keeps its
  // record, so that only the cards of changed sessions draw again.
  const applied = useRef<{ list: StreamSession[]; texts: Map<string, [string, StreamSession]> }>({
    list: [],
    texts: new Map(),
  });
  const refreshSessions = useCallback(async () => {
    try {
      const answer = (await listSessions()) ?? [];
      const last = applied.current;
      const texts = new Map<string, [string, StreamSession]>();
      const list = answer.map((session) => {
        const text = JSON.stringify(session);
        const kept = last.texts.get(session.id);
        const record = kept && kept[0] === text ? kept[1] : session;
        texts.set(session.id, [text, record]);
        return record;
      });
      applied.current = { list, texts };
      if (list.length === last.list.length && list.every((s, i) => s === last.list[i])) return;
      setSessions(list);
    } catch (error) {
      console.error('list_sessions failed', error);
    }
  }, []);

  // Its own clock: it neither waits for the start-up sequence nor for the previous poll.
  useEffect(() => {
    const timer = setInterval(() => void refreshSessions(), POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [refreshSessions]);

  return { sessions, refreshSessions };
}
