import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vitest/config';
import react from '@vitejs/plugin-react';

const logoFile = fileURLToPath(new URL('./src/assets/logo.png', import.meta.url));

// The page icon is served as /logo.png under a fixed name, beside the tagged copy the sidebar imports.
function pageIcon(): Plugin {
  return {
    name: 'orvanto-page-icon',
    configureServer(server) {
      server.middlewares.use('/logo.png', (_req, res) => {
        res.setHeader('Content-Type', 'image/png');
        res.end(readFileSync(logoFile));
      });
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'logo.png', source: readFileSync(logoFile) });
    },
  };
}

export default defineConfig({
  plugins: [react(), pageIcon()],
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/__tests__/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // Limits a 2-core machine that other work keeps busy still meets; a quiet one takes well under
    // a second for the slowest test.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
