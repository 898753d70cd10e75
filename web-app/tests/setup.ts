import 'fake-indexeddb/auto';
import '@testing-library/jest-dom/vitest';
import { configure } from '@testing-library/react';

// findBy* and waitFor wait for the state they look for, and end as soon as it holds; on a loaded
// machine rendering a page (its lazy chunks, its locale) takes longer than the library's default
// of one second, so the bound is generous. The test's own time-out (30 s) stays above it.
configure({ asyncUtilTimeout: 20_000 });
