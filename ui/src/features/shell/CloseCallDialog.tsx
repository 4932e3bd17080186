import { useStore } from '../../app/observable';
import { useT } from '../../i18n/useT';
import { Dialog } from '../../ui/Dialog';
import { Button } from '../../ui/controls';
import { quitNow, stayOpen, windowStore } from './windowState';

export function CloseCallDialog() {
  const t = useT();
  const asked = useStore(windowStore, (w) => w.closeAsked);
  if (!asked) return null;
  return (
    <Dialog
      title={t('app.close_call.title')}
      tone="danger"
      testId="close-call-dialog"
      onClose={stayOpen}
      footer={
        <>
          <Button variant="secondary" data-dialog-cancel data-autofocus onClick={stayOpen} data-testid="close-call-stay">
            {t('app.close_call.stay')}
          </Button>
          <Button variant="danger" onClick={quitNow} data-testid="close-call-quit">
            {t('app.close_call.quit')}
          </Button>
        </>
      }
    >
      <p>{t('app.close_call.body')}</p>
    </Dialog>
  );
}
