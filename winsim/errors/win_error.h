// Win32 error numbers that the stand-ins return and the product shows as "(0x%08lx)".
// Plain constants; safe from any thread.
#pragma once

#include <cstdint>

namespace winsim {

using WinError = std::uint32_t;

inline constexpr WinError kErrorSuccess = 0;
inline constexpr WinError kErrorInvalidFunction = 1;
// The file itself is missing; a missing folder on the way to it is kErrorPathNotFound.
inline constexpr WinError kErrorFileNotFound = 2;
inline constexpr WinError kErrorPathNotFound = 3;
inline constexpr WinError kErrorAccessDenied = 5;
// The event tracing calls return this number, as a literal 6, for a handle they do not know.
inline constexpr WinError kErrorInvalidHandle = 6;
inline constexpr WinError kErrorNotEnoughMemory = 8;
inline constexpr WinError kErrorInvalidData = 13;
// Marks the normal end of a file search, as kErrorNoMoreItems does for other enumerations.
inline constexpr WinError kErrorNoMoreFiles = 18;
inline constexpr WinError kErrorWriteProtect = 19;
inline constexpr WinError kErrorNotReady = 21;
inline constexpr WinError kErrorCrc = 23;
inline constexpr WinError kErrorWriteFault = 29;
inline constexpr WinError kErrorReadFault = 30;
inline constexpr WinError kErrorHandleEof = 38;
// The answer to creating a file that must be new; an existing folder or named object gives
// kErrorAlreadyExists.
inline constexpr WinError kErrorFileExists = 80;
// In Win32 this means a file name that is too long; a short buffer is kErrorInsufficientBuffer or
// kErrorMoreData.
inline constexpr WinError kErrorBufferOverflow = 111;
inline constexpr WinError kErrorInvalidParameter = 87;
inline constexpr WinError kErrorInsufficientBuffer = 122;
inline constexpr WinError kErrorInvalidName = 123;
inline constexpr WinError kErrorModNotFound = 126;
// The error of a call into a library or function that cannot be loaded.
inline constexpr WinError kErrorProcNotFound = 127;
inline constexpr WinError kErrorNegativeSeek = 131;
inline constexpr WinError kErrorDirNotRoot = 144;
inline constexpr WinError kErrorAlreadyExists = 183;
inline constexpr WinError kErrorEnvVarNotFound = 203;
inline constexpr WinError kErrorFilenameExceedsRange = 206;
inline constexpr WinError kErrorMoreData = 234;
// Same number as WAIT_TIMEOUT, which a wait returns directly; kErrorTimeout is a separate code.
inline constexpr WinError kErrorWaitTimeout = 258;
inline constexpr WinError kErrorNoMoreItems = 259;
inline constexpr WinError kErrorNotOwner = 288;
// Not the value an abandoned mutex wait returns, which is WAIT_ABANDONED_0 (0x80).
inline constexpr WinError kErrorAbandonedWait0 = 735;
inline constexpr WinError kErrorOperationAborted = 995;
// Not a failure: the overlapped operation has started and its result comes later.
inline constexpr WinError kErrorIoPending = 997;
inline constexpr WinError kErrorIoDevice = 1117;
inline constexpr WinError kErrorTimeout = 1460;
// In the product's format, 1722 shows as (0x000006ba).
inline constexpr WinError kErrorRpcServerUnavailable = 1722;
inline constexpr WinError kErrorEptSNotRegistered = 1753;
inline constexpr WinError kErrorResourceNotOnline = 5004;
inline constexpr WinError kErrorResourceNotFound = 5007;
inline constexpr WinError kErrorRegistryCorrupt = 1015;
inline constexpr WinError kErrorKeyDeleted = 1018;
inline constexpr WinError kErrorInvalidServiceControl = 1052;
inline constexpr WinError kErrorServiceRequestTimeout = 1053;
inline constexpr WinError kErrorServiceAlreadyRunning = 1056;
inline constexpr WinError kErrorServiceDisabled = 1058;
inline constexpr WinError kErrorServiceDoesNotExist = 1060;
inline constexpr WinError kErrorServiceCannotAcceptControl = 1061;
inline constexpr WinError kErrorServiceNotActive = 1062;
inline constexpr WinError kErrorFailedServiceControllerConnect = 1063;
inline constexpr WinError kErrorProcessAborted = 1067;
// The service goes away once it has stopped and its last open handle is closed.
inline constexpr WinError kErrorServiceMarkedForDelete = 1072;
inline constexpr WinError kErrorServiceExists = 1073;
// AdjustTokenPrivileges succeeds and leaves this as the last error, so success alone does not
// prove the privileges were granted.
inline constexpr WinError kErrorNotAllAssigned = 1300;
inline constexpr WinError kErrorNoSuchPrivilege = 1313;
inline constexpr WinError kErrorFunctionFailed = 1627;
inline constexpr WinError kErrorNotAReparsePoint = 4390;

}  // namespace winsim
