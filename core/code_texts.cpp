/*
 * Calls the registration function of each layer in turn, from base to monitor, so that a single
 * call covers all six tables.
 */
#include "core/code_texts.h"

#include "base/base_codes.h"
#include "forward/forward_codes.h"
#include "lists/list_codes.h"
#include "monitor/monitor_codes.h"
#include "queues/queue_codes.h"
#include "store/store_codes.h"

void RegisterStoreProcessCodeTexts() {
  RegisterBaseCodeTexts();
  RegisterQueueCodeTexts();
  RegisterListCodeTexts();
  RegisterForwardCodeTexts();
  RegisterStoreCodeTexts();
  RegisterMonitorCodeTexts();
}
