import { forwardRef, type ButtonHTMLAttributes, type InputHTMLAttributes, type ReactNode, type SelectHTMLAttributes } from 'react';
import { Tooltip } from './Tooltip';

export type ButtonVariant = 'primary' | 'secondary' | 'quiet' | 'danger';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: 'md' | 'sm';
  block?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button({ variant = 'primary', size = 'md', block = false, className, type = 'button', ...rest }, ref) {
  const cls = ['button', `button-${variant}`, `button-${size}`, block ? 'button-block' : '', className ?? ''].filter(Boolean).join(' ');
  return <button ref={ref} type={type} className={cls} {...rest} />;
});

export interface IconButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  label: string;
  noTooltip?: boolean;
  size?: 'md' | 'sm';
  children: ReactNode;
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton({ label, noTooltip = false, size = 'md', className, type = 'button', children, ...rest }, ref) {
  const button = (
    <button ref={ref} type={type} aria-label={label} className={['icon-button', size, className ?? ''].filter(Boolean).join(' ')} {...rest}>
      {children}
    </button>
  );
  return noTooltip ? button : <Tooltip label={label}>{button}</Tooltip>;
});

export const TextInput = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function TextInput({ className, type = 'text', ...rest }, ref) {
  return <input ref={ref} type={type} className={['input', className ?? ''].filter(Boolean).join(' ')} {...rest} />;
});

export const Select = forwardRef<HTMLSelectElement, SelectHTMLAttributes<HTMLSelectElement>>(function Select({ className, ...rest }, ref) {
  return <select ref={ref} className={['input', 'select', className ?? ''].filter(Boolean).join(' ')} {...rest} />;
});
