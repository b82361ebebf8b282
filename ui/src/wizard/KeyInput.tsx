import { useState } from 'react';
import { EyeIcon, EyeOffIcon } from './icons';

interface KeyInputProps {
  value: string;
  placeholder?: string;
  disabled?: boolean;
  onChange: (value: string) => void;
}

// A stream key field, masked until the eye button shows it.
export function KeyInput({ value, placeholder, disabled, onChange }: KeyInputProps) {
  const [shown, setShown] = useState(false);
  return (
    <div className="key-input">
      <input
        className="input"
        type={shown ? 'text' : 'password'}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
      />
      <button
        type="button"
        className="key-eye"
        aria-label={shown ? 'Hide key' : 'Show key'}
        disabled={disabled}
        onClick={() => setShown((s) => !s)}
      >
        {shown ? <EyeOffIcon /> : <EyeIcon />}
      </button>
    </div>
  );
}
