// The plain function interface: each function checks its handle and
// arguments, calls the object interface and turns its error into a number.
// No exception leaves a function.
#include "QVFlatAPI.h"

#include "DeviceUtils.h"
#include "ErrorNames.h"
#include "FlatInternal.h"
#include "LogDriver.h"
#include "QVSession.h"
#include "QVSessionManager.h"
#include "QVSystem.h"
#include "SystemCalls.h"
#include "WebServices.h"
#include "SdkLog.h"

#include <qvplatform/Log.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

// QV_SetNotificationCallback hands the caller's function pointer straight to the session, so the
// public type and the session's type must stay the same.
static_assert(std::is_same_v<QVNotificationFunction, QVNotificationCallback>);

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

using qvflat::guarded;

namespace {

// The session behind a handed-out instance handle, held for the call.
std::shared_ptr<QVSession> sessionFor(void* hInstance) {
    // An address that is not in the handle list gives null, which the calls below report as
    // QV_ERROR_INVALID_HANDLE. The list is asked before the pointer is used as a session.
    if (hInstance == nullptr || !qvflat::isInstanceHandle(hInstance)) return nullptr;
    return qvflat::openSession(hInstance);
}

}  // namespace

// The handle is the session's own address. It holds no ownership: the local shared_ptr ends with
// this call, and later calls fetch the session again from the address.
QV_EXPORT QVERROR QV_Initialize(const char* key, const char* configFilePath, uint32_t dwFlags, void** phInstance) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_Initialize");
        (void)dwFlags;  // sessions are always made with flags 0
        if (key == nullptr || configFilePath == nullptr || phInstance == nullptr) return QV_ERROR_INVALID_PARAMETER;
        qvp::Error error;
        auto session = QVSessionManager::sharedQVSessionManager()->sessionWithKey(key, configFilePath, 0, &error);
        // An error without a code must not pass for success, so a missing session with code 0 is
        // reported as QV_ERROR_INTERNAL.
        if (!session) return error.code() != 0 ? static_cast<QVERROR>(error.code()) : QV_ERROR_INTERNAL;
        // Has to happen before the caller gets the handle, because sessionFor and QV_Release
        // refuse addresses that are not listed.
        qvflat::addInstanceHandle(session.get());
        *phInstance = session.get();
        return QV_SUCCESS;
    });
}

QV_EXPORT QVERROR QV_Release(void* hInstance) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_Release");
        // Taking the handle off the list comes first: calls that start from now on are refused
        // while the session closes, and the address goes to the session manager only if it was
        // listed.
        if (!qvflat::removeInstanceHandle(hInstance)) return QV_ERROR_INVALID_PARAMETER;
        qvsdk::logInfo("Releasing API instance.");
        auto session = QVSessionManager::sharedQVSessionManager()->retainSession(static_cast<QVSession*>(hInstance));
        // If the manager no longer has the session there is nothing to close, and the release
        // still succeeds.
        if (session) session->close();
        return QV_SUCCESS;
    });
}

QV_EXPORT QVERROR QV_SetNotificationCallback(void* hInstance, uint32_t dwFlags, uint64_t callbackID,
                                             QVNotificationFunction callback) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_SetNotificationCallback");
        // A null handle is a parameter error here, while an unknown one gives
        // QV_ERROR_INVALID_HANDLE further down. Calls that go straight to sessionFor report both
        // as an invalid handle.
        if (hInstance == nullptr) {
            qvsdk::logWarn("hInstance parameter is NULL");
            return QV_ERROR_INVALID_PARAMETER;
        }
        if (dwFlags != 0) {
            qvsdk::logWarn("Unsupported/invalid dwFlags value: 0x%X", dwFlags);
            return QV_ERROR_INVALID_PARAMETER;
        }
        auto session = sessionFor(hInstance);
        if (!session) return QV_ERROR_INVALID_HANDLE;
        qvsdk::logInfo("Setting notification callback.");
        session->setNotificationCallback(callback, callbackID);
        return QV_SUCCESS;
    });
}

QV_EXPORT QVERROR QV_TestConnect(void* hInstance, uint32_t dwFlags) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_TestConnect");
        auto session = sessionFor(hInstance);
        if (!session) return QV_ERROR_INVALID_HANDLE;
        qvsdk::logInfo("Testing connectivity to server.");
        // dwFlags is passed on without a check, unlike in QV_SetNotificationCallback, which
        // accepts only 0.
        return static_cast<QVERROR>(WS_TestConnect(WS_Session(*session), dwFlags));
    });
}

QV_EXPORT QVERROR QV_GetServerErrorCode(void* hInstance, int32_t* pnResponseCode) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_GetServerErrorCode");
        qvsdk::logInfo("Retrieving server error code");
        // Neither argument is checked here; the handle goes to the manager as a plain address,
        // without sessionFor, and the manager's result is returned as it is.
        return static_cast<QVERROR>(QVSessionManager::sharedQVSessionManager()->getServerErrorCode(
            pnResponseCode, static_cast<const QVSession*>(hInstance)));
    });
}

QV_EXPORT QVERROR QV_SendDataRequest(void* hInstance, const tagQVDATAREQUEST* pDataRequest,
                                     tagQVDATARESULT** ppDataResults) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_SendDataRequest");
        // Checked before the handle, so a call with both wrong gets QV_ERROR_INVALID_PARAMETER.
        // The request itself is left to WS_SendDataRequest.
        if (ppDataResults == nullptr) return QV_ERROR_INVALID_PARAMETER;
        auto session = sessionFor(hInstance);
        if (!session) return QV_ERROR_INVALID_HANDLE;
        return static_cast<QVERROR>(WS_SendDataRequest(WS_Session(*session), pDataRequest, ppDataResults));
    });
}

QV_EXPORT QVERROR QV_SendFirmwareRequest(void* hInstance, const tagQVFIRMWAREREQUEST* pFirmwareRequest,
                                         tagQVFIRMWARE** ppFirmware) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_SendFirmwareRequest");
        // The same order of checks as in QV_SendDataRequest: output pointer first, then the
        // handle.
        if (ppFirmware == nullptr) return QV_ERROR_INVALID_PARAMETER;
        auto session = sessionFor(hInstance);
        if (!session) return QV_ERROR_INVALID_HANDLE;
        return static_cast<QVERROR>(WS_SendFirmwareRequest(WS_Session(*session), pFirmwareRequest, ppFirmware));
    });
}

QV_EXPORT QVERROR QV_GetVersion(int32_t* pMajor, int32_t* pMinor, int32_t* pRevision) {
    return guarded([&] { return qvsdk::getVersion(pMajor, pMinor, pRevision); });
}

// On entry *pLength is the size of buffer; on success it becomes the length of the whole text
// without its terminator, even if the text was cut. With size 10 and the untranslated "(0) -
// QV_SUCCESS", buffer gets "(0) - QV_" and *pLength becomes 16, so a returned length at or above
// the size passed in means the text was cut.
QV_EXPORT QVERROR QV_GetErrorName(int32_t code, uint8_t isServerCode, uint8_t* pLength, char* buffer) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_GetErrorName");
        if (pLength == nullptr || *pLength == 0 || buffer == nullptr) {
            qvsdk::logError("Entry parameters invalid: len:%d buffer:0x%llx", pLength ? *pLength : 0,
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(buffer)));
            return QV_ERROR_INVALID_PARAMETER;
        }
        qvp::Error error;
        auto text = qvsdk::errorName(static_cast<uint32_t>(code), isServerCode, &error);
        // A code out of range returns the 4 that errorName puts in its error, with buffer and
        // *pLength unchanged.
        if (!text) return static_cast<QVERROR>(error.code());
        const size_t capacity = *pLength;
        // The zero fill supplies the terminator, since the copy below stops one byte short of the
        // end. The check above rules out a capacity of 0, so capacity - 1 can't wrap.
        std::memset(buffer, 0, capacity);
        std::memcpy(buffer, text->data(), std::min(capacity - 1, text->size()));
        *pLength = static_cast<uint8_t>(text->size());
        return QV_SUCCESS;
    });
}

QV_EXPORT QVERROR QV_InstallDriver(uint32_t dwFamily) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_InstallDriver");
        qvsdk::logInfo("Installing device drivers for family: 0x%X", dwFamily);
        return QV_ERROR_NOT_IMPLEMENTED;
    });
}

QV_EXPORT QVERROR QV_IsDriverLoaded(uint32_t dwFamily, uint32_t dwType, bool* pbLoaded) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_IsDriverLoaded");
        qvsdk::logInfo("Checking loaded status for family 0x%X, type 0x%X.", dwFamily, dwType);
        if (pbLoaded == nullptr) {
            qvsdk::logWarn("pbLoaded parameter is NULL");
            return QV_ERROR_INVALID_PARAMETER;
        }
        qvp::Error error;
        const bool loaded = QVSystem::isDriverLoaded(dwFamily, dwType, &error);
        // The error code decides, not the returned bool, because false is also a valid answer.
        // *pbLoaded is left alone on failure.
        if (error.code() != 0) {
            qvsdk::logError("%s", qvp::loggable(error.localizedDescription()).c_str());
            return static_cast<QVERROR>(error.code());
        }
        *pbLoaded = loaded;
        return QV_SUCCESS;
    });
}

QV_EXPORT QVERROR QV_IsDriverInstalled(uint32_t dwFamily, bool* pbInstalled) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_IsDriverInstalled");
        qvsdk::logInfo("Checking install status for family 0x%X.", dwFamily);
        if (pbInstalled == nullptr) {
            qvsdk::logWarn("pbInstalled parameter is NULL");
            return QV_ERROR_INVALID_PARAMETER;
        }
        qvp::Error error;
        const bool installed = QVSystem::isDriverInstalled(dwFamily, &error);
        // As in QV_IsDriverLoaded, failure shows in the error code, and *pbInstalled is written on
        // success only.
        if (error.code() != 0) {
            qvsdk::logError("%s", qvp::loggable(error.localizedDescription()).c_str());
            return static_cast<QVERROR>(error.code());
        }
        *pbInstalled = installed;
        return QV_SUCCESS;
    });
}

QV_EXPORT QVERROR QV_SetLogging(uint32_t outputType, uint32_t level, const char* filePath) {
    return guarded([&] { return qvsdk::setLogging(outputType, level, filePath); });
}

QV_EXPORT QVERROR QV_ClearLogging(void) {
    return guarded([] { return qvsdk::clearLogging(); });
}

QV_EXPORT QVERROR QV_TestLogging(void) {
    return guarded([] { return qvsdk::testLogging(); });
}

QV_EXPORT QVERROR QV_FreeQVFirmware(tagQVFIRMWARE* p) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_FreeQVFirmware");
        if (p == nullptr) return QV_SUCCESS;
        // The leading size field serves as a type tag. On a mismatch nothing is freed and the
        // block stays with the caller.
        if (p->lStructSize != 48) {
            qvsdk::logWarn("QV_FreeQVFirmware cannot identify data type: %u", p->lStructSize);
            return QV_ERROR_INVALID_PARAMETER;
        }
        // The image is a block of its own, and its address is in the record, so it has to go
        // first. A null image is fine for free.
        std::free(p->pImage);
        std::free(p);
        return QV_SUCCESS;
    });
}

QV_EXPORT QVERROR QV_FreeQVArmbandData(tagQVARMBANDDATA* p) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_FreeQVArmbandData");
        if (p == nullptr) return QV_SUCCESS;
        if (p->lStructSize != 688) {
            qvsdk::logWarn("QV_FreeQVArmbandData cannot identify data type: %u", p->lStructSize);
            return QV_ERROR_INVALID_PARAMETER;
        }
        // One free is enough for a block laid out as Clone makes it, with the data dump right
        // behind the 688-byte record.
        std::free(p);
        return QV_SUCCESS;
    });
}

QV_EXPORT QVERROR QV_FreeQVDataSeries(tagQVDATASERIES* p) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_FreeQvDataSeries");
        if (p == nullptr) return QV_SUCCESS;
        if (p->lStructSize != 32) {
            qvsdk::logWarn("QV_FreeQvDataSeries cannot identify data type: %u", p->lStructSize);
            return QV_ERROR_INVALID_PARAMETER;
        }
        DeviceUtils::freeDataSeries(p);  // the record and its values, one block
        return QV_SUCCESS;
    });
}

QV_EXPORT QVERROR QV_FreeQVDataResults(tagQVDATARESULT* p) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_FreeDataResults");
        if (p == nullptr) return QV_SUCCESS;
        if (p->lStructSize != 32) {
            qvsdk::logWarn("QV_FreeQVDataResults cannot identify data type: %u", p->lStructSize);
            return QV_ERROR_INVALID_PARAMETER;
        }
        // a data series (also tagged 32) is refused: its values are no pointers
        return DeviceUtils::freeDataResultsStruct(p) ? QV_SUCCESS : QV_ERROR_INVALID_PARAMETER;
    });
}

// Picks the matching free function by the first four bytes, so p must point to a record that
// starts with its size tag.
QV_EXPORT QVERROR QV_Free(void* p) {
    if (p == nullptr) return QV_SUCCESS;
    switch (*static_cast<const uint32_t*>(p)) {
        // Tag 32 is taken as a data result. A data series has the same tag but is refused there,
        // so it has to be released with QV_FreeQVDataSeries.
        case 32: return QV_FreeQVDataResults(static_cast<tagQVDATARESULT*>(p));
        case 688: return QV_FreeQVArmbandData(static_cast<tagQVARMBANDDATA*>(p));
        case 48: return QV_FreeQVFirmware(static_cast<tagQVFIRMWARE*>(p));
        default: return QV_ERROR_INVALID_PARAMETER;
    }
}

// Copies a tagged record into a new block that belongs to the caller. *ppCopy is written on
// success only. Null arguments give the general QV_ERROR here, not QV_ERROR_INVALID_PARAMETER.
QV_EXPORT QVERROR Clone(const void* pSource, void** ppCopy) {
    return guarded([&]() -> QVERROR {
        qvsdk::logDebug("Clone");
        if (pSource == nullptr || ppCopy == nullptr) {
            qvsdk::logError("NULL pointer passed as parameter.");
            return QV_ERROR;
        }
        const uint32_t tag = *static_cast<const uint32_t*>(pSource);
        if (tag == 688) {
            // The dump starts right behind the fixed 688-byte record and states its own length, so
            // a dump of 1000 bytes makes a block of 1688.
            const auto* dump = reinterpret_cast<const tagQVDATADUMP*>(static_cast<const unsigned char*>(pSource) + 688);
            const size_t size = 688 + static_cast<size_t>(dump->lStructSize);
            void* copy = std::malloc(size);
            if (copy == nullptr) {
                qvsdk::logError("Cannot allocated %u bytes for armband data.", static_cast<unsigned>(size));
                return QV_ERROR_INSUFFICIENT_MEMORY;
            }
            std::memcpy(copy, pSource, size);
            // Runs on the dump inside the copy, at the same offset as in the source, and before
            // the caller gets the block.
            FixupDataDump(reinterpret_cast<tagQVDATADUMP*>(static_cast<unsigned char*>(copy) + 688));
            *ppCopy = copy;
            return QV_SUCCESS;
        }
        if (tag == 32) {
            // Both kinds of record tagged 32 keep their entry count at byte 24 and their 8-byte
            // entries from byte 32 on: 3 entries make 56 bytes. The count is widened before the
            // multiplication, so the product doesn't wrap at 32 bits.
            uint32_t count;
            std::memcpy(&count, static_cast<const unsigned char*>(pSource) + 24, sizeof count);
            const size_t size = 32 + 8 * static_cast<size_t>(count);
            // a series' copy stays known as a series, so a result free refuses it too
            void* copy = DeviceUtils::isDataSeriesBlock(pSource)
                             ? static_cast<void*>(DeviceUtils::allocDataSeries(count))
                             : std::malloc(size);
            if (copy == nullptr) {
                qvsdk::logError("Cannot allocated memory: %u.", static_cast<unsigned>(size));
                return QV_ERROR_INSUFFICIENT_MEMORY;
            }
            // Overwrites the header as well as the entries, so the block from allocDataSeries must
            // hold at least size bytes for this count.
            std::memcpy(copy, pSource, size);
            *ppCopy = copy;
            return QV_SUCCESS;
        }
        qvsdk::logWarn("Clone cannot identify data type: %u.", tag);
        return QV_ERROR_INVALID_PARAMETER;
    });
}
