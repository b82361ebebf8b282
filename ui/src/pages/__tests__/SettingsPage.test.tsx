import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { DialogProvider } from '../../components/DialogProvider';
import { getAutoStart, setAutoStart } from '../../lib/backend';
import { DEFAULT_SETTINGS } from '../../lib/settings';
import type { LocalSettings } from '../../types/page';
import { SettingsPage } from '../SettingsPage';

vi.mock('../../lib/backend', async (original) => ({
  ...(await original<typeof import('../../lib/backend')>()),
  getAutoStart: vi.fn(),
  setAutoStart: vi.fn(),
}));
const mockedGet = vi.mocked(getAutoStart);
const mockedSet = vi.mocked(setAutoStart);

beforeEach(() => {
  mockedGet.mockReset().mockResolvedValue(false);
  mockedSet.mockReset().mockResolvedValue(null);
});

// Whole user journeys through a rendered form: give them room on a loaded CI machine.
vi.setConfig({ testTimeout: 30_000 });

function settings(patch: Partial<LocalSettings> = {}): LocalSettings {
  return { ...structuredClone(DEFAULT_SETTINGS), ...patch };
}

function renderPage(initial: LocalSettings) {
  const onChange = vi.fn();
  const user = userEvent.setup({ delay: null });
  const utils = render(
    <DialogProvider>
      <SettingsPage settings={initial} onChange={onChange} />
    </DialogProvider>,
  );
  return { ...utils, user, onChange };
}

// The App keeps the record: every change comes back as the new `settings`.
function renderStateful(initial: LocalSettings) {
  const seen: LocalSettings[] = [];
  function Host() {
    const [value, setValue] = useState(initial);
    return (
      <SettingsPage
        settings={value}
        onChange={(next) => {
          seen.push(next);
          setValue(next);
        }}
      />
    );
  }
  const user = userEvent.setup({ delay: null });
  const utils = render(
    <DialogProvider>
      <Host />
    </DialogProvider>,
  );
  return { ...utils, user, seen };
}

// Each control carries its row's label as its accessible name.
const select = (label: string) => screen.getByRole('combobox', { name: label }) as HTMLSelectElement;
const toggle = (label: string) => screen.getByRole('switch', { name: label });

describe('SettingsPage', () => {
  it('shows the four panels with their rows and values', () => {
    const { container } = renderPage(settings({ encoder: '' }));
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Settings');
    expect([...container.querySelectorAll('.panel-title')].map((t) => t.textContent)).toEqual([
      'General Settings',
      'Stream Settings',
      'Proxy Settings',
      'Custom Destinations',
    ]);
    expect([...container.querySelectorAll('.settings-label')].map((t) => t.textContent)).toEqual([
      'Default Stream Quality',
      'Auto-start streams',
      'Default Orientation',
      'Default Encoder',
      'Default Proxy Type',
      'Save Proxy Credentials',
    ]);
    expect(container.querySelector('.panel:last-of-type')).toHaveClass('panel-outline');
    const shown = (label: string) => select(label).selectedOptions[0]?.textContent;
    expect(shown('Default Stream Quality')).toBe('High (1080p)');
    expect(shown('Default Orientation')).toBe('Auto');
    // an empty encoder key shows the software encoder
    expect(shown('Default Encoder')).toBe('Software (x264)');
    expect(shown('Default Proxy Type')).toBe('HTTP');
    // As the wizard's note and the proxyable platforms say.
    expect(screen.getByText(/^Proxy supported on YouTube, Twitch, TikTok and Kick only\./)).toBeInTheDocument();
    expect(screen.getByText('No custom destinations saved')).toHaveClass('empty-line');
  });

  it('names every select and switch by the label of its row, and nothing else by it', () => {
    renderPage(settings());
    const rows: Array<[string, 'combobox' | 'switch']> = [
      ['Default Stream Quality', 'combobox'],
      ['Auto-start streams', 'switch'],
      ['Default Orientation', 'combobox'],
      ['Default Encoder', 'combobox'],
      ['Default Proxy Type', 'combobox'],
      ['Save Proxy Credentials', 'switch'],
    ];
    for (const [label, role] of rows) {
      expect(screen.getAllByRole(role, { name: label }), label).toHaveLength(1);
    }
    expect(screen.getAllByRole('combobox')).toHaveLength(4);
    expect(screen.getAllByRole('switch')).toHaveLength(2);
  });

  const edits: Array<{
    label: string;
    act: (user: ReturnType<typeof userEvent.setup>) => Promise<void>;
    key: keyof LocalSettings;
    value: unknown;
  }> = [
    {
      label: 'Default Stream Quality',
      act: (u) => u.selectOptions(select('Default Stream Quality'), 'Low (480p)'),
      key: 'defaultQuality',
      value: 'low',
    },
    {
      label: 'Default Orientation',
      act: (u) => u.selectOptions(select('Default Orientation'), 'Portrait'),
      key: 'defaultOrientation',
      value: 'portrait',
    },
    {
      label: 'Default Encoder',
      act: (u) => u.selectOptions(select('Default Encoder'), 'Intel QuickSync'),
      key: 'encoder',
      value: 'qsv',
    },
    {
      label: 'Default Proxy Type',
      act: (u) => u.selectOptions(select('Default Proxy Type'), 'SOCKS5'),
      key: 'defaultProxyType',
      value: 'socks5',
    },
    {
      label: 'Save Proxy Credentials',
      act: (u) => u.click(toggle('Save Proxy Credentials')),
      key: 'saveProxyCreds',
      value: true,
    },
  ];

  it.each(edits)('$label hands up a whole record with only $key replaced', async ({ act, key, value }) => {
    const before = settings({ customDestinations: [{ url: 'rtmp://a/b', key: 'k' }], futureKey: 'kept' });
    const { user, onChange } = renderPage(before);
    await act(user);
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange.mock.calls[0][0]).toEqual({ ...before, [key]: value });
    // a new record: the one the App holds is not changed in place
    expect(before[key]).not.toEqual(value);
  });

  it('a toggle turns off again', async () => {
    const { user, onChange } = renderPage(settings({ saveProxyCreds: true }));
    expect(toggle('Save Proxy Credentials')).toBeChecked();
    await user.click(toggle('Save Proxy Credentials'));
    expect(onChange.mock.calls[0][0].saveProxyCreds).toBe(false);
  });

  describe('Auto-start streams, kept by the back end', () => {
    it('shows what the back end holds, says what it does, and changes it there alone', async () => {
      mockedGet.mockResolvedValue(true);
      // The stored preference of the page is not what the switch shows.
      const { user, onChange } = renderPage(settings({ autoStart: false }));
      await waitFor(() => expect(toggle('Auto-start streams')).toBeEnabled());
      expect(toggle('Auto-start streams')).toBeChecked();
      expect(toggle('Auto-start streams')).toHaveAccessibleDescription('Starts every stream when Orvanto starts');
      await user.click(toggle('Auto-start streams'));
      expect(mockedSet).toHaveBeenCalledWith(false);
      await waitFor(() => expect(toggle('Auto-start streams')).toBeEnabled());
      expect(toggle('Auto-start streams')).not.toBeChecked();
      expect(onChange).not.toHaveBeenCalled();
    });

    it('is off and usable when the back end cannot say', async () => {
      mockedGet.mockRejectedValue('no answer');
      renderPage(settings());
      await waitFor(() => expect(toggle('Auto-start streams')).toBeEnabled());
      expect(toggle('Auto-start streams')).not.toBeChecked();
    });

    it('goes back and tells why when the back end cannot keep the change', async () => {
      mockedSet.mockRejectedValue('Cannot save the setting to /x/preferences.json: Permission denied (os error 13)');
      const { user } = renderPage(settings());
      await waitFor(() => expect(toggle('Auto-start streams')).toBeEnabled());
      await user.click(toggle('Auto-start streams'));
      const alert = await screen.findByRole('dialog', { name: 'Auto-start could not be changed' });
      expect(alert).toHaveTextContent('Permission denied (os error 13)');
      expect(toggle('Auto-start streams')).not.toBeChecked();
    });
  });

  it('adds custom destinations through the prompt and removes the last one', async () => {
    const { user, seen, container } = renderStateful(
      settings({ customDestinations: [{ url: 'rtmp://one/app', key: '' }] }),
    );
    const rows = () => [...container.querySelectorAll('.destinations-box.tall .dest-row')].map((r) => r.textContent);
    expect(rows()).toEqual(['rtmp://one/app']);

    await user.click(screen.getByRole('button', { name: 'Add' }));
    const prompt = await screen.findByRole('dialog', { name: 'Add custom destination' });
    await user.type(within(prompt).getByPlaceholderText('rtmp://server/app'), ' rtmp://two/live ');
    await user.type(within(prompt).getByPlaceholderText('stream-key'), 'sk');
    await user.click(within(prompt).getByRole('button', { name: 'Add' }));
    expect(seen.at(-1)!.customDestinations).toEqual([
      { url: 'rtmp://one/app', key: '' },
      { url: 'rtmp://two/live', key: 'sk' },
    ]);
    // The prompt's answer arrives after the click: the page draws it on its next render.
    await waitFor(() => expect(rows()).toEqual(['rtmp://one/app', 'rtmp://two/live••••••']));

    await user.click(screen.getByRole('button', { name: 'Add' }));
    await user.keyboard('{Escape}');
    expect(seen).toHaveLength(1);

    // an address the engine cannot push to is refused in the prompt, which says why
    await user.click(screen.getByRole('button', { name: 'Add' }));
    const refusing = await screen.findByRole('dialog', { name: 'Add custom destination' });
    await user.type(within(refusing).getByPlaceholderText('rtmp://server/app'), 'server.example/live');
    await user.click(within(refusing).getByRole('button', { name: 'Add' }));
    expect(within(refusing).getByRole('alert')).toHaveTextContent('starts with rtmp:// or rtmps://');
    await user.keyboard('{Escape}');
    expect(seen).toHaveLength(1);

    await user.click(screen.getByRole('button', { name: 'Remove' }));
    await user.click(screen.getByRole('button', { name: 'Remove' }));
    expect(seen.at(-1)!.customDestinations).toEqual([]);
    expect(screen.getByText('No custom destinations saved')).toBeInTheDocument();

    // stays enabled on an empty list and then does nothing
    expect(screen.getByRole('button', { name: 'Remove' })).toBeEnabled();
    await user.click(screen.getByRole('button', { name: 'Remove' }));
    expect(seen).toHaveLength(3);
  });

  it('an addition answered after another change keeps that change', async () => {
    const { user, seen } = renderStateful(settings());
    await user.click(screen.getByRole('button', { name: 'Add' }));
    const prompt = await screen.findByRole('dialog', { name: 'Add custom destination' });
    // the prompt is modal for the user, but the App may hand in a newer record meanwhile
    await user.selectOptions(select('Default Orientation'), 'Landscape');
    await user.type(within(prompt).getByPlaceholderText('rtmp://server/app'), 'rtmp://x/y');
    await user.click(within(prompt).getByRole('button', { name: 'Add' }));
    expect(seen.at(-1)).toMatchObject({
      defaultOrientation: 'landscape',
      customDestinations: [{ url: 'rtmp://x/y', key: '' }],
    });
  });
});
