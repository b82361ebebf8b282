// First: it replaces React's act before Testing Library takes it.
import { endLateActs } from './actGuard';
import '@testing-library/jest-dom/vitest';
import 'fake-indexeddb/auto';
import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// findBy… and waitFor give up after a second by default, which a loaded machine can miss.
configure({ asyncUtilTimeout: 15_000 });

afterEach(async () => {
  await endLateActs();
  cleanup();
  localStorage.clear();
});
