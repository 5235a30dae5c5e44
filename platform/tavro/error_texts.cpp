// Texts of status codes: the library's (facility 12), the Store Process's
// (facilities 13 and 8) and the system's (facility 1, errno).
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/tavro/internal.h"

namespace tavro {
namespace {

struct CodeText {
  int32_t code;
  const char *text;
};

const CodeText kLibTexts[] = {
    {TAVRO_E_ARG, "argument missing or out of range"},
    {TAVRO_E_NOT_INIT, "the messaging library is not initialised"},
    {TAVRO_E_CONNECT, "no connection to the messaging server"},
    {TAVRO_E_NAME_IN_USE, "the service name is served by another live process"},
    {TAVRO_E_NO_RESPONDER, "no service answers at the destination"},
    {TAVRO_E_TIMEOUT, "the destination did not answer in time"},
    {TAVRO_E_REFUSED, "the destination refused the message"},
    {TAVRO_E_DISCONNECTED, "the connection to the messaging server is down"},
    {TAVRO_E_TOO_LARGE, "the message is larger than the server accepts"},
    {TAVRO_E_MALFORMED, "the message is malformed"},
    {TAVRO_E_NOMEM, "out of memory"},
    {TAVRO_E_TRANSPORT, "transport failure"},
    {TAVRO_E_NO_DEVICE, "no device is configured for the service"},
    {TAVRO_E_CONFIG, "the settings could not be read"},
};

const CodeText kStoreTexts[] = {
    {13001, "memory allocation failed"},
    {13005, "scan list entry not found"},
    {13010, "unsol list save: no file name"},
    {13011, "unsol list save: empty file name"},
    {13012, "list save: file could not be opened"},
    {13013, "unsol list save: header not written"},
    {13014, "unsol list save: entry not written"},
    {13016, "unsol list save: file not closed"},
    {13017, "list save: file not deleted"},
    {13019, "scan list load: no file name"},
    {13020, "scan list load: empty file name"},
    {13021, "scan list load: file could not be opened"},
    {13022, "scan list load: header not read"},
    {13023, "scan list load: entry not read"},
    {13024, "scan list load: request could not be allocated"},
    {13025, "scan list load: request not read"},
    {13027, "scan list load: file not closed"},
    {13028, "scan list load: wrong signature"},
    {13029, "scan list load: unknown revision"},
    {13040, "unsol list load: no file name"},
    {13041, "unsol list load: empty file name"},
    {13042, "unsol list load: file could not be opened"},
    {13043, "unsol list load: header not read"},
    {13044, "unsol list load: entry not read"},
    {13047, "unsol list load: file not closed"},
    {13050, "no store list file"},
    {13051, "store list load: no file name"},
    {13052, "store list load: empty file name"},
    {13053, "store list load: file could not be opened"},
    {13054, "store list load: header not read"},
    {13055, "store list load: entry not read"},
    {13056, "store list load: file not closed"},
    {13060, "store list save: no file name"},
    {13061, "store list save: empty file name"},
    {13062, "store list save: file could not be opened"},
    {13063, "store list save: header not written"},
    {13064, "store list save: entry not written"},
    {13065, "store list save: file not closed"},
    {13070, "no message"},
    {13071, "dummy tag names could not be made"},
    {13113, "no DLGP address for the store configuration"},
    {13117, "bad DLGP name"},
    {13153, "file could not be opened"},
    {13157, "file could not be deleted"},
    {13161, "file not found"},
    {13180, "read: bad descriptor"},
    {13181, "read: no buffer"},
    {13182, "read failed or ended early"},
    {13200, "write: bad descriptor"},
    {13201, "write: no buffer"},
    {13202, "write failed"},
    {13210, "close failed"},
    {13300, "no list entry matches the reply"},
    {13301, "store list file could not be saved"},
    {13320, "record above the maximum store message size"},
    {13322, "GET reply could not be parsed or its header was rejected"},
    {13323, "unsolicited reply could not be parsed or its header was rejected"},
    {13327, "tag names could not be replaced"},
    {13328, "reply conversion failed"},
    {13341, "record could not be allocated"},
    {13342, "record could not be queued"},
    {13471, "store queue could not be read"},
    {13533, "request template could not be read"},
    {13534, "request template size could not be computed"},
    {13550, "reply could not be parsed"},
    {13551, "reply conversion: allocation failed"},
    {13552, "reply template is not a structure"},
    {13553, "reply tag count differs from the filter's"},
    {13554, "reply template size could not be computed"},
    {13555, "reply template has an unknown member type"},
    {13556, "converted reply could not be built"},
    {13557, "reply conversion: argument missing or empty filter"},
    {13558, "no tag value changed"},
    {13570, "declare request could not be parsed"},
    {13571, "cancel request could not be parsed"},
    {13572, "not a declare or cancel request"},
    {13573, "scan list lookup failed"},
    {13574, "stored request could not be parsed"},
    {13575, "tags could not be removed"},
    {13576, "scan list entry could not be removed"},
    {13577, "tag lists could not be merged"},
    {13578, "template size could not be computed"},
    {13579, "request could not be allocated"},
    {13580, "scan list entry could not be added"},
    {13581, "a declaration may not change a GET entry"},
    {13590, "tag removal: allocation failed"},
    {13591, "tag removal: template size"},
    {13600, "tag merge: old template size"},
    {13601, "tag merge: new template size"},
    {13602, "tag merge: allocation failed"},
    {13605, "scan list load: filter record not read"},
    {13606, "scan list load: stored request template not read"},
    {13608, "scan list load: stored request template size"},
    {13609, "scan list load: filter allocation failed"},
    {13610, "scan list load: deadbands not read"},
    {13611, "store configuration key not opened or enumerated"},
    {13612, "store configuration MaxSize not read"},
    {13613, "store configuration MaxPeriod not read"},
    {13617, "argument missing or out of range"},
    {13618, "store queues already initialised"},
    {13619, "queue server object could not be created"},
    {13620, "queue server object could not be initialised"},
    {13621, "no store queue for the index"},
    {13622, "store queue could not be deleted"},
    {13623, "thread initialisation failed"},
    {13624, "store queue of a new entry could not be created"},
    {13626, "record longer than the maximum store message size"},
    {13627, "append to the store queue failed"},
    {13628, "wake event could not be created"},
    {13629, "forward thread could not be started"},
    {13630, "no forward entry for the index"},
    {13631, "read from the store queue failed"},
    {13632, "remove from the store queue failed"},
    {13633, "forwarded record could not be removed"},
    {13634, "queue name query failed or does not fit"},
    {13635, "queue count A query failed"},
    {13636, "queue count B query failed"},
    {13637, "queue count C query failed"},
    {13638, "queue summary failed or a text does not fit"},
    {13018, "list save: the new file could not replace the old one"},
    {13026, "scan list load: stored request is not a valid GET request"},
    {13030, "scan list load: more entries than the list holds"},
    {13032, "scan list save: no file name"},
    {13033, "scan list save: empty file name"},
    {13034, "scan list save: file could not be opened"},
    {13035, "scan list save: header not written"},
    {13036, "scan list save: entry not written"},
    {13037, "scan list save: file not closed"},
    {13048, "unsol list load: more entries than the list holds"},
    {13057, "store list load: more entries than the list holds"},
    {13058, "store list load: destination gives no valid store file name"},
    {13154, "file lock: more than 32 lock names"},
    {13155, "file open: descriptor above 31"},
    {13156, "file open: file name or lock name too long"},
    {13158, "file lock: lock file could not be made or locked"},
    {13211, "file sync failed"},
    {13212, "file rename failed"},
    {13607, "scan list load: filter tag count does not match its request"},
    {13302, "destination name cannot make a store file name"},
    {13303, "every store list slot holds an entry"},
    {13006, "scan list full: every counted slot holds an entry"},
    {13007, "unsol list full: every counted slot holds an entry"},
    {13008, "request shorter than a message header"},
};

const char *find(const CodeText *table, size_t n, int32_t code) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].code == code) return table[i].text;
  return nullptr;
}

}  // namespace

std::string code_text(int32_t facility, int32_t code) {
  const char *t = nullptr;
  if (facility == TAVRO_FAC_SYSTEM) return std::strerror(code);
  if (facility == TAVRO_FAC_LIB) t = find(kLibTexts, std::size(kLibTexts), code);
  if (facility == TAVRO_FAC_STORE || facility == TAVRO_FAC_LIST)
    t = find(kStoreTexts, std::size(kStoreTexts), code);
  if (t) return t;
  char buf[64];
  std::snprintf(buf, sizeof buf, "unknown error %d", static_cast<int>(code));
  return buf;
}

}  // namespace tavro
