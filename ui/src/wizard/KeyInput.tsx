import { useState } from 'react';
import { EyeIcon, EyeOffIcon } from '../components/icons';
import './KeyInput.css';

interface KeyInputProps {
  value: string;
  placeholder?: string;
  disabled?: boolean;
  id?: string;
  // the field's accessible name, naming its destination
  label: string;
  onChange: (value: string) => void;
}

function EyeButton({
  shown,
  what,
  disabled,
  onToggle,
}: {
  shown: boolean;
  what: 'key' | 'password';
  disabled?: boolean;
  onToggle: () => void;
}) {
  return (
    <button
      type="button"
      className="key-eye"
      aria-label={`${shown ? 'Hide' : 'Show'} ${what}`}
      disabled={disabled}
      onClick={onToggle}
    >
      {shown ? <EyeOffIcon /> : <EyeIcon />}
    </button>
  );
}

// A stream key field, masked until the eye button shows it.
export function KeyInput({ value, placeholder, disabled, id, label, onChange }: KeyInputProps) {
  const [shown, setShown] = useState(false);
  return (
    <div className="key-input">
      <input
        id={id}
        className="input"
        aria-label={label}
        type={shown ? 'text' : 'password'}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
      />
      <EyeButton shown={shown} what="key" disabled={disabled} onToggle={() => setShown((s) => !s)} />
    </div>
  );
}

// host:port:user:pass carries a password from its fourth part on.
export function holdsPassword(address: string): boolean {
  return address.split(':').slice(3).join(':') !== '';
}

// The proxy address: plain while it is host:port, masked like a key field once it holds a
// password. The input stays the same element throughout, so typing keeps its focus.
export function ProxyAddressInput({
  value,
  disabled,
  onChange,
}: Pick<KeyInputProps, 'value' | 'disabled' | 'onChange'>) {
  const [shown, setShown] = useState(false);
  const secret = holdsPassword(value);
  return (
    <div className={`key-input proxy-address grow${secret ? ' secret' : ''}`}>
      <input
        className="input"
        aria-label="Proxy address"
        type={secret && !shown ? 'password' : 'text'}
        placeholder="host:port  or  host:port:user:pass"
        value={value}
        disabled={disabled}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
      />
      {secret ? (
        <EyeButton shown={shown} what="password" disabled={disabled} onToggle={() => setShown((s) => !s)} />
      ) : null}
    </div>
  );
}
