// Install: the install pipeline over the product list. Until the pipeline
// arrives this only opens and closes the run, so the window's sequence
// completes.
#include "update/update_module.h"

void CUpdateModule::Install() {
  SendFileProcEvent(FILEPROC_START, u" ", 0, 1);
  SendFileProcEvent(FILEPROC_COMPLETE, u"", 1, 1);
}
