// The registry, as the suite's code calls it: hives of keys holding typed values, on
// SQLite (one database per hive). Functions, values and error numbers are the Win32 ones;
// texts are UTF-8 (char), key and value names compare without regard to case and keep
// their spelling.
//
// Hives: HKEY_CURRENT_USER lives in the user's configuration folder, HKEY_LOCAL_MACHINE
// in the machine folder (root-owned, mode 0644: other users open it read-only);
// HKEY_CLASSES_ROOT is the machine hive's SOFTWARE\Classes. Several processes share a hive.
#pragma once

#include "platform/win32/win32.h"

#include <string>

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))

// Access rights
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_EXECUTE 0x20019
#define KEY_ALL_ACCESS 0xF003F

// Value types
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

// Creation options and dispositions
#define REG_OPTION_NON_VOLATILE 0x0000
#define REG_OPTION_VOLATILE 0x0001
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

LONG RegOpenKeyEx(HKEY key, LPCSTR sub_key, DWORD options, REGSAM sam, PHKEY result);
LONG RegOpenKey(HKEY key, LPCSTR sub_key, PHKEY result); // KEY_ALL_ACCESS
// Creates every missing level. The descriptor in `security` (if any) is stored with each
// key created.
LONG RegCreateKeyEx(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR klass, DWORD options, REGSAM sam,
                    const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition);
LONG RegCreateKey(HKEY key, LPCSTR sub_key, PHKEY result);
LONG RegCloseKey(HKEY key);

// `size` in bytes. A null `data` asks only for the size. A buffer too small gives
// ERROR_MORE_DATA and the size needed, and fills nothing. A value shorter than the buffer
// is copied over its own length only; the rest of the buffer is untouched.
LONG RegQueryValueEx(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// REG_SZ and REG_EXPAND_SZ are stored with their terminator (added when missing);
// REG_MULTI_SZ with its double terminator; REG_BINARY may be empty.
LONG RegSetValueEx(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, LPCSTR name);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
LONG RegDeleteKey(HKEY key, LPCSTR sub_key);
// Deletes a key with everything below it. A null or empty `sub_key` deletes what is below
// `key` and its values, keeping `key` itself.
LONG RegDeleteTree(HKEY key, LPCSTR sub_key);

// Enumeration is in a stable order (the order of creation); ERROR_NO_MORE_ITEMS past the
// end. Name sizes in characters, without terminator on return; too small gives ERROR_MORE_DATA.
LONG RegEnumKeyEx(HKEY key, DWORD index, LPSTR name, LPDWORD name_chars, LPDWORD reserved, LPSTR klass,
                  LPDWORD klass_chars, PFILETIME last_write);
LONG RegEnumValue(HKEY key, DWORD index, LPSTR name, LPDWORD name_chars, LPDWORD reserved, LPDWORD type,
                  LPBYTE data, LPDWORD size);
LONG RegQueryInfoKey(HKEY key, LPSTR klass, LPDWORD klass_chars, LPDWORD reserved, LPDWORD sub_keys,
                     LPDWORD max_sub_key_len, LPDWORD max_class_len, LPDWORD values,
                     LPDWORD max_value_name_len, LPDWORD max_value_len, LPDWORD security_descriptor_size,
                     PFILETIME last_write);
LONG RegFlushKey(HKEY key);

// Key security metadata (the descriptor bytes as stored; see win32.h).
LONG RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, LPDWORD size);
LONG RegSetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);

// Length in bytes of a self-relative security descriptor (0 when it is malformed).
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor);

// ---- private-profile (INI) files ------------------------------------------------------------
// Section and key names compare without case; values are trimmed and lose one pair of
// enclosing quotes. A null section lists the section names, a null key the keys of a section
// (each NUL-terminated, the list ending in a second NUL). Returns the characters copied,
// not counting the terminator; truncated to size-1 (size-2 for lists).
DWORD GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR default_value, LPSTR buffer, DWORD size,
                              LPCSTR file);
// The leading digits of the value (with a sign); `default_value` when the key is missing.
UINT GetPrivateProfileInt(LPCSTR section, LPCSTR key, INT default_value, LPCSTR file);
// Creates the file and section as needed and replaces a key in place. A null key deletes
// the section, a null value deletes the key. The file is replaced by writing a temporary
// file in the same folder and renaming it.
BOOL WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);

namespace hv::registry {
// Closes every open hive database (tests that swap HV_ROOT between cases call this; it
// is also safe at exit). Open keys become invalid.
void CloseHives();
// The database file of a predefined root key (HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE; the
// classes root lives in the machine hive), looked up now: HV_ROOT moves it. "" for other keys.
std::string HivePath(HKEY root);
} // namespace hv::registry
