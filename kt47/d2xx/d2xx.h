/* The D2XX driver functions that the master link calls, declared with the
 * driver's binary interface: handles are pointers, statuses and every DWORD
 * are 32-bit unsigned, and on Windows the functions are WINAPI (stdcall).
 * Each backend (FTDI's own library, libftdi, the simulated bus) implements
 * all of them. */
#ifndef KT47_D2XX_H
#define KT47_D2XX_H

#ifdef _WIN32
#define FT_API __stdcall
typedef unsigned long DWORD; /* as the Windows headers have it: 32 bits */
#else
#include <stdint.h>
#define FT_API
typedef uint32_t DWORD;
#endif

typedef void* FT_HANDLE;
typedef DWORD FT_STATUS;

#ifdef __cplusplus
static_assert(sizeof(DWORD) == 4, "DWORD is 32 bits on every platform");
#endif

#define FT_OK ((FT_STATUS)0)
#define FT_INVALID_HANDLE ((FT_STATUS)1)
#define FT_DEVICE_NOT_FOUND ((FT_STATUS)2)
#define FT_DEVICE_NOT_OPENED ((FT_STATUS)3)
#define FT_IO_ERROR ((FT_STATUS)4)
#define FT_INSUFFICIENT_RESOURCES ((FT_STATUS)5)
#define FT_INVALID_PARAMETER ((FT_STATUS)6)
#define FT_NOT_SUPPORTED ((FT_STATUS)17)

#define FT_LIST_NUMBER_ONLY ((DWORD)0x80000000u)

/* FT_OpenEx: what its first argument is. */
#define FT_OPEN_BY_SERIAL_NUMBER ((DWORD)1) /* a zero-terminated serial number */
#define FT_OPEN_BY_DESCRIPTION ((DWORD)2)   /* a zero-terminated description */
#define FT_OPEN_BY_LOCATION ((DWORD)4)      /* the location value itself, not a pointer to it */

/* FT_GetDeviceInfoDetail: flag bits. */
#define FT_FLAGS_OPENED ((DWORD)1) /* open elsewhere (another process, or a kernel driver holds it) */
#define FT_FLAGS_HISPEED ((DWORD)2)

/* Sizes of the serial number and description that FT_GetDeviceInfoDetail
 * writes, terminating zero included. */
#define FT_SERIAL_NUMBER_SIZE 16
#define FT_DESCRIPTION_SIZE 64

/* FT_Purge: which of the driver's buffers to empty. */
#define FT_PURGE_RX ((DWORD)1)
#define FT_PURGE_TX ((DWORD)2)

#ifdef __cplusplus
extern "C" {
#endif

/* With FT_LIST_NUMBER_ONLY: arg1 points to a DWORD that receives the number
 * of attached devices; arg2 is unused. */
FT_STATUS FT_API FT_ListDevices(void* arg1, void* arg2, DWORD flags);
FT_STATUS FT_API FT_Open(int index, FT_HANDLE* handle);
FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, DWORD readTimeoutMs, DWORD writeTimeoutMs);
FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, unsigned char latencyMs);
/* Returns FT_OK when all bytes went out or the write timeout passed; *written
 * says how many did. */
FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, DWORD count, DWORD* written);
/* Returns FT_OK when count bytes arrived or the read timeout passed; *received
 * says how many arrived. */
FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* received);
FT_STATUS FT_API FT_ResetPort(FT_HANDLE handle);
FT_STATUS FT_API FT_Close(FT_HANDLE handle);

/* Takes a snapshot of the attached devices; *count receives their number.
 * FT_GetDeviceInfoDetail reads that snapshot by index. */
FT_STATUS FT_API FT_CreateDeviceInfoList(DWORD* count);
/* serial receives at most FT_SERIAL_NUMBER_SIZE bytes and description at most
 * FT_DESCRIPTION_SIZE, each zero-terminated; *handle is the device's handle
 * when this process has it open, else null. An index outside the snapshot
 * fails with FT_DEVICE_NOT_FOUND. */
FT_STATUS FT_API FT_GetDeviceInfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* locationId,
                                        void* serial, void* description, FT_HANDLE* handle);
/* Opens the first device whose serial number or description equals the
 * string arg, or whose location equals (DWORD)(uintptr_t)arg, as how says. */
FT_STATUS FT_API FT_OpenEx(void* arg, DWORD how, FT_HANDLE* handle);
FT_STATUS FT_API FT_GetLatencyTimer(FT_HANDLE handle, unsigned char* latencyMs);
/* Drops what the driver holds in the given buffers (FT_PURGE_RX, FT_PURGE_TX). */
FT_STATUS FT_API FT_Purge(FT_HANDLE handle, DWORD mask);
/* The driver library's version in *version, one byte per part read as hex
 * digits: 0x00030215 is 3.02.15. Backends that are not FTDI's driver answer
 * FT_NOT_SUPPORTED. */
FT_STATUS FT_API FT_GetLibraryVersion(DWORD* version);

#ifdef __cplusplus
}
#endif

#endif
