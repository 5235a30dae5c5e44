// A read-only registry: an INI file whose section names are key paths,
// e.g. [Software\Quarvex\TAVRO\TAVRO_SCANNER_MYSVC_CFG\NODE1] with lines
// "MaxSize=100". Key paths and value names match in any letter case; a
// section implies every key above it. The file is the setting
// registry_file (default "<data dir>registry.ini"), read when a key is
// opened from the top. Results are system error numbers: 0, or ENOENT (2)
// for a key, value or index that is not there, EACCES or EIO for a file
// that cannot be read, EINVAL for a value that is not a 32-bit number.
#ifndef OS_REGISTRY_H
#define OS_REGISTRY_H

#include <cstdint>
#include <memory>
#include <string>

struct RegistryData;

struct RegistryKey {
  std::shared_ptr<const RegistryData> data;
  std::string path;
};

// Opens path below parent, or from the top when parent is null.
int32_t RegistryOpenKey(const RegistryKey *parent, const std::string &path, RegistryKey *out);
int32_t RegistrySubkeyCount(const RegistryKey &key, uint32_t *count);
// The name of subkey index (0 first), in the order the file names them.
int32_t RegistryEnumSubkey(const RegistryKey &key, uint32_t index, std::string *name);
// A decimal or 0x-hexadecimal value; one above INT32_MAX reads as the
// signed 32-bit number of the same bits.
int32_t RegistryQueryInt32(const RegistryKey &key, const std::string &value, int32_t *out);
void RegistryCloseKey(RegistryKey *key);
// The registry file in use.
std::string RegistryFilePath();

#endif
