import { useEffect, useId, useRef, useState, type MouseEvent } from 'react';
import { DestinationRow } from '../components/DestinationRow';
import { useDialog } from '../components/DialogProvider';
import { FileIcon, FolderIcon, WarningIcon } from '../components/icons';
import { useModalLayer } from '../components/modalLayer';
import { testProxy as runProxyTest } from '../lib/backend';
import { errorText, hasNativeDialog, pickPath } from '../lib/host';
import { limitFieldText } from '../lib/text';
import type { DuplicateDraft, LocalSettings } from '../types/page';
import type { PlatformMap, StreamSession } from '../types/records';
import { customDestinationFromAnswer, CUSTOM_DESTINATION_PROMPT } from './customDestination';
import { KeyInput, ProxyAddressInput } from './KeyInput';
import { OptionSelect } from './OptionSelect';
import {
  BITRATE_OPTIONS,
  ENCODER_OPTIONS,
  ORIENTATION_OPTIONS,
  PLATFORMS,
  PROXY_TYPES,
  VIDEO_EXTENSIONS,
  WIZARD_STEPS,
} from './options';
import { parseProxyAddress, proxyAddressProblem } from './proxyAddress';
import type { CreateSessionArgs } from '../types/arguments';
import { baseName, checkSubmit, initialWizardForm, NAME_LIMIT, type WizardForm, type WizardMode } from './wizardForm';
import { WizardSection } from './WizardSection';
import './StreamWizard.css';

export interface ProxyTestStatus {
  state: 'idle' | 'testing' | 'ok' | 'err';
  message: string;
}

export interface StreamWizardProps {
  platforms: PlatformMap;
  defaultSettings: LocalSettings;
  initial?: StreamSession | DuplicateDraft | null;
  isDuplicate?: boolean;
  onClose: () => void;
  onSubmit: (args: CreateSessionArgs) => void | Promise<unknown>;
}

const MODES = {
  new: { title: 'New Stream', submit: 'Create Stream' },
  edit: { title: 'Edit Stream', submit: 'Save Changes' },
  duplicate: { title: 'Duplicate Stream', submit: 'Create Stream' },
} as const;

const TEST_COLOURS: Record<ProxyTestStatus['state'], string> = {
  idle: '#94a3b8',
  testing: '#94a3b8',
  ok: '#22c55e',
  err: '#ef4444',
};

const PROXY_TYPE_OPTIONS = PROXY_TYPES.map((t) => ({ value: t, label: t }));
const IDLE_TEST: ProxyTestStatus = { state: 'idle', message: '' };

export function StreamWizard({
  platforms,
  defaultSettings,
  initial,
  isDuplicate,
  onClose,
  onSubmit,
}: StreamWizardProps) {
  const dialog = useDialog();
  // Fixed when it opens: an Edit must save over the stream it was opened for, whatever the
  // App is asked to open while it is open.
  const [mode] = useState<WizardMode>(() => (isDuplicate ? 'duplicate' : initial ? 'edit' : 'new'));
  // The form is built once per opening; later prop changes never reset what the user typed.
  const [form, setForm] = useState<WizardForm>(() => initialWizardForm(defaultSettings, initial, mode));
  const [step, setStep] = useState(1);
  const [proxyTest, setProxyTest] = useState<ProxyTestStatus>(IDLE_TEST);
  const nameRef = useRef<HTMLInputElement>(null);
  const backdropRef = useRef<HTMLDivElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const primaryRef = useRef<HTMLButtonElement>(null);
  // The field a refused save asks the user to fill, shown once its step is.
  const [wanted, setWanted] = useState<string | null>(null);
  const pressedOnBackdrop = useRef(false);
  const saving = useRef(false);
  const [busy, setBusy] = useState(false);
  const ids = useId();

  // New starts in the name field; Edit and Duplicate on the wizard itself, which reads its title.
  useModalLayer(backdropRef, () => (mode === 'new' ? nameRef.current : boxRef.current));

  // A step change can take away the focused button (Back, on the way to step 1).
  useEffect(() => {
    if (!boxRef.current?.contains(document.activeElement)) primaryRef.current?.focus();
  }, [step]);

  useEffect(() => {
    if (wanted === null) return;
    const field = document.getElementById(wanted);
    if (!field) return;
    setWanted(null);
    field.scrollIntoView?.({ block: 'center' });
    field.focus({ preventScroll: true });
  }, [wanted, step]);

  const update = (patch: Partial<WizardForm>) => setForm((f) => ({ ...f, ...patch }));

  async function chooseSource(directory: boolean) {
    let path: string | null;
    try {
      if (!hasNativeDialog()) path = await dialog.browse({ directory });
      else
        path = await pickPath(
          directory ? { directory: true } : { directory: false, extensions: [...VIDEO_EXTENSIONS] },
        );
    } catch (error) {
      console.error('pickPath failed', error);
      return;
    }
    if (path) update({ videoPath: path, isFolder: directory });
  }

  async function testProxy() {
    const parsed = parseProxyAddress(form.proxyAddress);
    if (!parsed) {
      setProxyTest({ state: 'err', message: proxyAddressProblem(form.proxyAddress) ?? '' });
      return;
    }
    setProxyTest({ state: 'testing', message: 'Testing…' });
    try {
      const ms = await runProxyTest({ proxy: { kind: form.proxyType, ...parsed } });
      setProxyTest({ state: 'ok', message: `OK — ${String(ms)} ms` });
    } catch (error) {
      setProxyTest({ state: 'err', message: errorText(error) });
    }
  }

  async function addCustom() {
    const answer = await dialog.prompt(CUSTOM_DESTINATION_PROMPT);
    const dest = customDestinationFromAnswer(answer);
    if (dest) setForm((f) => ({ ...f, customDestinations: [...f.customDestinations, dest] }));
  }

  // A second press while a save runs would save the stream twice (and in Edit mode delete the
  // edited stream twice), so presses are ignored until the save is over.
  function submit() {
    if (saving.current) return;
    const result = checkSubmit(form, platforms);
    if (!result.ok) {
      const missing = result.missingKey;
      void dialog.alert({ title: result.title, message: result.message, tone: 'warn' }).then(() => {
        if (!missing) return;
        setStep('platform' in missing ? 2 : 3);
        setWanted(
          'platform' in missing ? `${ids}-key-${missing.platform}` : `${ids}-custom-key-${missing.customIndex}`,
        );
      });
      return;
    }
    saving.current = true;
    setBusy(true);
    Promise.resolve()
      .then(() => onSubmit(result.args))
      .catch((error) => console.error('save failed', error))
      .finally(() => {
        saving.current = false;
        setBusy(false);
      });
  }

  function changeName(field: HTMLInputElement) {
    update({ name: limitFieldText(field, form.name, NAME_LIMIT) });
  }

  // Only a click that both starts and ends on the backdrop closes: a text selection dragged out
  // of a field must not throw the form away.
  const onBackdropDown = (e: MouseEvent) => {
    pressedOnBackdrop.current = e.target === e.currentTarget;
  };
  const onBackdropClick = (e: MouseEvent) => {
    if (pressedOnBackdrop.current && e.target === e.currentTarget) onClose();
    pressedOnBackdrop.current = false;
  };

  const flagged = PLATFORMS.filter((p) => form.platformFlags[p.key]);

  return (
    <div ref={backdropRef} className="modal-backdrop" onMouseDown={onBackdropDown} onClick={onBackdropClick}>
      <div
        ref={boxRef}
        className="modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${ids}-title`}
        tabIndex={-1}
      >
        <div className="modal-header">
          <div className="modal-title">
            <span className="brand-mark small" />
            <span id={`${ids}-title`}>{MODES[mode].title}</span>
          </div>
          <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>

        <div className="modal-progress">
          <div className="progress-steps">
            {WIZARD_STEPS.map((s) => {
              const state = s.id === step ? ' active' : s.id < step ? ' completed' : '';
              return (
                <div key={s.id} className={`progress-step${state}`} aria-current={s.id === step ? 'step' : undefined}>
                  <div className="step-circle">{s.id < step ? '✓' : s.id}</div>
                  <div className="step-label">{s.title}</div>
                </div>
              );
            })}
          </div>
        </div>

        <div className="modal-body">
          <div className="step-content" key={step}>
            {step === 1 && (
              <>
                <WizardSection title="Stream Name">
                  <input
                    ref={nameRef}
                    className="input"
                    aria-label="Stream Name"
                    placeholder="e.g. Saturday Live, Training Loop…"
                    value={form.name}
                    onChange={(e) => changeName(e.target)}
                  />
                </WizardSection>
                <WizardSection title="Video Source">
                  <div className="row gap wrap">
                    <button type="button" className="btn btn-ghost" onClick={() => void chooseSource(false)}>
                      <FileIcon /> Local Video
                    </button>
                    <button type="button" className="btn btn-ghost" onClick={() => void chooseSource(true)}>
                      <FolderIcon /> Folder
                    </button>
                    {form.videoPath && (
                      <label className="checkbox">
                        <input
                          type="checkbox"
                          checked={form.loopEnabled}
                          onChange={(e) => update({ loopEnabled: e.target.checked })}
                        />
                        Loop
                      </label>
                    )}
                  </div>
                  <div className="video-preview">
                    {form.videoPath ? (
                      <span className="video-pill" title={form.videoPath}>
                        {form.isFolder ? <FolderIcon /> : <FileIcon />}
                        <span>
                          {baseName(form.videoPath)}
                          {form.isFolder && <span className="video-pill-dim"> (folder)</span>}
                        </span>
                      </span>
                    ) : (
                      <span className="video-empty">No source selected</span>
                    )}
                  </div>
                </WizardSection>
              </>
            )}

            {step === 2 && (
              <>
                <WizardSection title="Platforms">
                  <div className="row gap-lg wrap">
                    {PLATFORMS.map((p) => (
                      <label key={p.key} className="checkbox">
                        <input
                          type="checkbox"
                          checked={Boolean(form.platformFlags[p.key])}
                          onChange={(e) => {
                            const on = e.target.checked;
                            setForm((f) => ({ ...f, platformFlags: { ...f.platformFlags, [p.key]: on } }));
                          }}
                        />
                        {p.label}
                      </label>
                    ))}
                  </div>
                  {flagged.length > 0 && (
                    <div className="keys-grid">
                      {flagged.map((p) => (
                        <div key={p.key} className="key-field">
                          <label className="key-label" htmlFor={`${ids}-key-${p.key}`}>
                            {p.label} Stream Key
                          </label>
                          <KeyInput
                            id={`${ids}-key-${p.key}`}
                            label={`${p.label} Stream Key`}
                            placeholder={`${p.label} Stream Key`}
                            value={form.platformKeys[p.key] ?? ''}
                            onChange={(value) =>
                              setForm((f) => ({ ...f, platformKeys: { ...f.platformKeys, [p.key]: value } }))
                            }
                          />
                        </div>
                      ))}
                    </div>
                  )}
                </WizardSection>
                <WizardSection title="Stream Quality">
                  <div className="field-row">
                    <label htmlFor={`${ids}-orientation`}>Orientation:</label>
                    <OptionSelect
                      id={`${ids}-orientation`}
                      value={form.orientation}
                      options={ORIENTATION_OPTIONS}
                      onChange={(orientation) => update({ orientation })}
                    />
                  </div>
                  <div className="field-row">
                    <label htmlFor={`${ids}-bitrate`}>Video Bitrate (kbps):</label>
                    <OptionSelect
                      id={`${ids}-bitrate`}
                      value={form.bitrate}
                      options={BITRATE_OPTIONS}
                      onChange={(bitrate) => update({ bitrate })}
                    />
                  </div>
                  <p className="bitrate-hint">
                    YouTube recommends 4500–9000 kbps for 1080p. Twitch recommends 4500–6000 kbps.
                  </p>
                  <div className="field-row">
                    <label htmlFor={`${ids}-encoder`}>Encoder:</label>
                    <OptionSelect
                      id={`${ids}-encoder`}
                      value={form.encoder}
                      options={ENCODER_OPTIONS.map((o) => ({ value: o.key, label: o.label }))}
                      onChange={(encoder) => update({ encoder })}
                    />
                  </div>
                </WizardSection>
              </>
            )}

            {step === 3 && (
              <>
                <WizardSection
                  title="Proxy Settings"
                  rightSlot={
                    <span className={`status-pill ${form.useProxy ? 'live' : 'offline'}`}>
                      <span className="status-dot" />
                      {form.useProxy ? 'Enabled' : 'Disabled'}
                    </span>
                  }
                >
                  <div className="proxy-note">
                    <WarningIcon />
                    <span>
                      Works for YouTube, Twitch, TikTok, Kick (plain RTMP). Facebook &amp; Instagram use RTMPS and
                      cannot be proxied.
                    </span>
                  </div>
                  <div className="row gap">
                    <label className="checkbox">
                      <input
                        type="checkbox"
                        checked={form.useProxy}
                        onChange={(e) => update({ useProxy: e.target.checked })}
                      />
                      Use Proxy
                    </label>
                    <OptionSelect
                      aria-label="Proxy type"
                      className="select inline"
                      value={form.proxyType}
                      options={PROXY_TYPE_OPTIONS}
                      disabled={!form.useProxy}
                      onChange={(proxyType) => update({ proxyType })}
                    />
                  </div>
                  <div>
                    <div className="row gap">
                      <ProxyAddressInput
                        value={form.proxyAddress}
                        disabled={!form.useProxy}
                        onChange={(proxyAddress) => {
                          update({ proxyAddress });
                          setProxyTest(IDLE_TEST);
                        }}
                      />
                      <button
                        type="button"
                        className="btn btn-ghost"
                        disabled={!form.useProxy || proxyTest.state === 'testing'}
                        onClick={() => void testProxy()}
                      >
                        {proxyTest.state === 'testing' ? 'Testing…' : 'Test'}
                      </button>
                    </div>
                    {proxyTest.message !== '' && (
                      <div
                        className={`proxy-test-status proxy-test-${proxyTest.state}`}
                        role="status"
                        style={{ fontSize: 13, marginTop: 8, color: TEST_COLOURS[proxyTest.state] }}
                      >
                        {proxyTest.message}
                      </div>
                    )}
                  </div>
                </WizardSection>
                <WizardSection title="Custom Destinations">
                  <div className="destinations-box">
                    {form.customDestinations.length === 0 ? (
                      <div className="empty-line">No custom destinations</div>
                    ) : (
                      form.customDestinations.map((d, i) =>
                        d.keyRequired ? (
                          <div key={i} className="dest-row dest-row-key">
                            <span className="dest-url">{d.url}</span>
                            <KeyInput
                              id={`${ids}-custom-key-${i}`}
                              label={`${d.url} Stream Key`}
                              placeholder="Stream Key"
                              value={d.key}
                              onChange={(key) =>
                                setForm((f) => ({
                                  ...f,
                                  customDestinations: f.customDestinations.map((c, j) => (j === i ? { ...c, key } : c)),
                                }))
                              }
                            />
                          </div>
                        ) : (
                          <DestinationRow key={i} destination={d} />
                        ),
                      )
                    )}
                  </div>
                  <div className="row gap">
                    <button type="button" className="btn btn-ghost" onClick={() => void addCustom()}>
                      Add Custom
                    </button>
                    <button
                      type="button"
                      className="btn btn-ghost"
                      disabled={form.customDestinations.length === 0}
                      onClick={() => setForm((f) => ({ ...f, customDestinations: f.customDestinations.slice(0, -1) }))}
                    >
                      Remove Last
                    </button>
                  </div>
                </WizardSection>
              </>
            )}
          </div>
        </div>

        <div className="modal-footer">
          {step > 1 && (
            <button
              type="button"
              className="btn btn-ghost"
              style={{ marginRight: 'auto' }}
              onClick={() => setStep(step - 1)}
            >
              Back
            </button>
          )}
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            Cancel
          </button>
          {step < WIZARD_STEPS.length ? (
            <button ref={primaryRef} type="button" className="btn btn-primary" onClick={() => setStep(step + 1)}>
              Next Step
            </button>
          ) : (
            <button
              ref={primaryRef}
              type="button"
              className="btn btn-primary"
              disabled={busy}
              aria-busy={busy}
              onClick={submit}
            >
              {busy ? 'Saving…' : MODES[mode].submit}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
