import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { DestinationRow } from '../components/DestinationRow';
import { useDialog } from '../components/DialogProvider';
import { WarningIcon } from '../components/icons';
import { getAutoStart, setAutoStart } from '../lib/backend';
import { errorText } from '../lib/host';
import type { LocalSettings } from '../types/page';
import { customDestinationFromAnswer, CUSTOM_DESTINATION_PROMPT } from '../wizard/customDestination';
import { ENCODER_OPTIONS, ORIENTATION_OPTIONS } from '../wizard/options';
import { OptionSelect } from '../wizard/OptionSelect';
import './SettingsPage.css';

const QUALITY_OPTIONS = [
  { value: 'low', label: 'Low (480p)' },
  { value: 'medium', label: 'Medium (720p)' },
  { value: 'high', label: 'High (1080p)' },
];

const ENCODER_SELECT_OPTIONS = ENCODER_OPTIONS.map((o) => ({ value: o.key, label: o.label }));

const PROXY_TYPE_OPTIONS = [
  { value: 'http', label: 'HTTP' },
  { value: 'https', label: 'HTTPS' },
  { value: 'socks5', label: 'SOCKS5' },
];

// The row's label names its control, and its description, when given, describes it: the children
// are given the ids of both.
export function SettingsRow({
  label,
  description,
  children,
}: {
  label: string;
  description?: string;
  children: (labelId: string, descriptionId?: string) => ReactNode;
}) {
  const id = useId();
  const descriptionId = description ? `${id}-description` : undefined;
  return (
    <div className="settings-row">
      <div className="settings-text">
        <span className="settings-label" id={id}>
          {label}
        </span>
        {description ? (
          <span className="settings-description" id={descriptionId}>
            {description}
          </span>
        ) : null}
      </div>
      <div className="settings-control">{children(id, descriptionId)}</div>
    </div>
  );
}

export function Toggle({
  checked,
  onChange,
  labelledBy,
  describedBy,
  disabled,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  labelledBy?: string;
  describedBy?: string;
  disabled?: boolean;
}) {
  return (
    <label className="toggle">
      <input
        type="checkbox"
        role="switch"
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        disabled={disabled}
        checked={checked}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span className="toggle-track">
        <span className="toggle-thumb" />
      </span>
    </label>
  );
}

// Kept by the back end, not with the page's other preferences: it must hold with no page open.
function AutoStartRow() {
  const dialog = useDialog();
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [changing, setChanging] = useState(false);

  useEffect(() => {
    let live = true;
    getAutoStart()
      .then((on) => live && setEnabled(on === true))
      .catch((error) => {
        console.error('get_auto_start failed', error);
        if (live) setEnabled(false);
      });
    return () => {
      live = false;
    };
  }, []);

  async function change(on: boolean) {
    const before = enabled;
    setEnabled(on);
    setChanging(true);
    try {
      await setAutoStart(on);
    } catch (error) {
      setEnabled(before);
      void dialog.alert({ title: 'Auto-start could not be changed', message: errorText(error), tone: 'danger' });
    } finally {
      setChanging(false);
    }
  }

  return (
    <SettingsRow label="Auto-start streams" description="Starts every stream when Orvanto starts">
      {(labelId, descriptionId) => (
        <Toggle
          labelledBy={labelId}
          describedBy={descriptionId}
          checked={enabled === true}
          disabled={enabled === null || changing}
          onChange={(v) => void change(v)}
        />
      )}
    </SettingsRow>
  );
}

interface SettingsPageProps {
  settings: LocalSettings;
  onChange: (next: LocalSettings) => void;
}

export function SettingsPage({ settings, onChange }: SettingsPageProps) {
  const dialog = useDialog();
  // The prompt answers later; by then the App may hold a newer record, which the addition must not undo.
  const latest = useRef(settings);
  latest.current = settings;

  const set = <K extends keyof LocalSettings>(key: K, value: LocalSettings[K]) =>
    onChange({ ...latest.current, [key]: value });

  const destinations = settings.customDestinations ?? [];

  async function addDestination() {
    const dest = customDestinationFromAnswer(await dialog.prompt(CUSTOM_DESTINATION_PROMPT));
    if (dest) set('customDestinations', [...(latest.current.customDestinations ?? []), dest]);
  }

  function removeDestination() {
    const list = latest.current.customDestinations ?? [];
    if (list.length > 0) set('customDestinations', list.slice(0, -1));
  }

  return (
    <div className="page">
      <h1 className="page-title">Settings</h1>

      <section className="card panel">
        <h2 className="panel-title">General Settings</h2>
        <SettingsRow label="Default Stream Quality">
          {(labelId) => (
            <OptionSelect
              aria-labelledby={labelId}
              value={String(settings.defaultQuality ?? '')}
              options={QUALITY_OPTIONS}
              onChange={(v) => set('defaultQuality', v)}
            />
          )}
        </SettingsRow>
        <AutoStartRow />
      </section>

      <section className="card panel">
        <h2 className="panel-title">Stream Settings</h2>
        <SettingsRow label="Default Orientation">
          {(labelId) => (
            <OptionSelect
              aria-labelledby={labelId}
              value={String(settings.defaultOrientation ?? '')}
              options={ORIENTATION_OPTIONS}
              onChange={(v) => set('defaultOrientation', v)}
            />
          )}
        </SettingsRow>
        <SettingsRow label="Default Encoder">
          {(labelId) => (
            <OptionSelect
              aria-labelledby={labelId}
              value={settings.encoder || 'x264'}
              options={ENCODER_SELECT_OPTIONS}
              onChange={(v) => set('encoder', v)}
            />
          )}
        </SettingsRow>
      </section>

      <section className="card panel">
        <h2 className="panel-title">Proxy Settings</h2>
        <div className="proxy-note">
          <WarningIcon />
          <span>
            Proxy supported on YouTube, Twitch, TikTok and Kick only. Facebook and Instagram use RTMPS and always
            connect directly.
          </span>
        </div>
        <SettingsRow label="Default Proxy Type">
          {(labelId) => (
            <OptionSelect
              aria-labelledby={labelId}
              value={String(settings.defaultProxyType ?? '')}
              options={PROXY_TYPE_OPTIONS}
              onChange={(v) => set('defaultProxyType', v)}
            />
          )}
        </SettingsRow>
        <SettingsRow label="Save Proxy Credentials">
          {(labelId) => (
            <Toggle
              labelledBy={labelId}
              checked={Boolean(settings.saveProxyCreds)}
              onChange={(v) => set('saveProxyCreds', v)}
            />
          )}
        </SettingsRow>
      </section>

      <section className="card panel panel-outline">
        <h2 className="panel-title">Custom Destinations</h2>
        <div className="destinations-box tall">
          {destinations.length === 0 ? (
            <div className="empty-line">No custom destinations saved</div>
          ) : (
            destinations.map((d, i) => <DestinationRow key={i} destination={d} />)
          )}
        </div>
        <div className="row gap">
          <button type="button" className="btn btn-ghost" onClick={() => void addDestination()}>
            Add
          </button>
          <button type="button" className="btn btn-ghost" onClick={removeDestination}>
            Remove
          </button>
        </div>
      </section>
    </div>
  );
}
