// The names of the object interface, each written once: the dictionary keys
// of the records (DeviceUtils converts them), the keys of the device
// information and the registry's device notifications.
#ifndef QV_KEYS_H
#define QV_KEYS_H

// Dictionary keys of the records.
inline constexpr const char* kQVSerialNumberKey = "QVSerialNumber";
inline constexpr const char* kQVVersionString = "QVVersionString";
inline constexpr const char* kQVVersionMajor = "QVVersionMajor";
inline constexpr const char* kQVVersionMinor = "QVVersionMinor";
inline constexpr const char* kQVVersionRevision = "QVVersionRevision";
inline constexpr const char* kQVBatteryChargedPct = "QVBatteryChargedPct";
inline constexpr const char* kQVMemoryFreePct = "QVMemoryFreePct";
inline constexpr const char* kQVMemoryTotal = "QVMemoryTotal";
inline constexpr const char* kQVTime = "QVTime";
inline constexpr const char* kQVReferenceTime = "QVReferenceTime";
inline constexpr const char* kQVTimeZoneOffset = "QVTimeZoneOffset";
inline constexpr const char* kQVCapabilities = "QVCapabilities";
inline constexpr const char* kQVDiagnosticState = "QVDiagnosticState";
inline constexpr const char* kQVBoardSeries = "QVBoardSeries";
inline constexpr const char* kQVDSTTime = "QVDSTTime";
inline constexpr const char* kQVDSTOffset = "QVDSTOffset";

inline constexpr const char* kQVSubject = "QVSubject";
inline constexpr const char* kQVDob = "QVDob";
inline constexpr const char* kQVHeight = "QVHeight";
inline constexpr const char* kQVWeight = "QVWeight";
inline constexpr const char* kQVGender = "QVGender";
inline constexpr const char* kQVHanded = "QVHanded";
inline constexpr const char* kQVSmoker = "QVSmoker";

inline constexpr const char* kQVEETarget = "QVEETarget";
inline constexpr const char* kQVStepsTarget = "QVStepsTarget";
inline constexpr const char* kQVModTarget = "QVModTarget";
inline constexpr const char* kQVModThreshold = "QVModThreshold";
inline constexpr const char* kQVVigTarget = "QVVigTarget";
inline constexpr const char* kQVVigThreshold = "QVVigThreshold";
inline constexpr const char* kQVnDeviceKey = "QVnDeviceKey";
inline constexpr const char* kQVDisplayMode = "QVDisplayMode";
inline constexpr const char* kQVBlueReservedKey = "QVBlueReservedKey";
inline constexpr const char* kQVDisplayTime = "QVDisplayTime";
inline constexpr const char* kQVWelcomeMsg = "QVWelcomeMsg";
inline constexpr const char* kQVEEGoalMsg = "QVEEGoalMsg";
inline constexpr const char* kQVStepsGoalMsg = "QVStepsGoalMsg";
inline constexpr const char* kQVModGoalMsg = "QVModGoalMsg";
inline constexpr const char* kQVVigGoalMsg = "QVVigGoalMsg";
inline constexpr const char* kQVBinValuesValid = "QVBinValuesValid";
inline constexpr const char* kQVBinValues = "QVBinValues";

inline constexpr const char* kQVReminderTime = "QVReminderTime";
inline constexpr const char* kQVReminderMsg = "QVReminderMsg";

inline constexpr const char* kQVBluetoothName = "QVBluetoothName";
inline constexpr const char* kQVBluetoothAddresses = "QVBluetoothAddresses";

inline constexpr const char* kQVArmbandConfigKey = "QVArmbandConfig";
inline constexpr const char* kQVDisplayConfigKey = "QVDisplayConfig";
inline constexpr const char* kQVSubjectConfigKey = "QVSubjectConfig";
inline constexpr const char* kQVReminderKey = "QVReminder";
inline constexpr const char* kQVBluetoothConfigKey = "QVBluetoothConfig";
inline constexpr const char* kQVOpaqueData = "QVOpaqueData";

inline constexpr const char* kQVDataRequestId = "QVDataRequestId";
inline constexpr const char* kQVDataRequestCalculations = "QVDataRequestCalculations";
inline constexpr const char* kQVArmbandData = "QVArmbandData";

inline constexpr const char* kQVDRRequestId = "QVDRRequestId";
inline constexpr const char* kQVDRStartTime = "QVDRStartTime";
inline constexpr const char* kQVDREndTime = "QVDREndTime";
inline constexpr const char* kQVDRCalculations = "QVDRCalculations";
inline constexpr const char* kQVDRSessions = "QVDRSessions";
inline constexpr const char* kQVDRSize = "QVDRSize";
inline constexpr const char* kQVDRDataSeries = "QVDRDataSeries";

inline constexpr const char* kQVDSStartTime = "QVDSStartTime";
inline constexpr const char* kQVDSEndTime = "QVDSEndTime";
inline constexpr const char* kQVDSCalculation = "QVDSCalculation";
inline constexpr const char* kQVDSSessionNum = "QVDSSessionNum";
inline constexpr const char* kQVDSPeriod = "QVDSPeriod";
inline constexpr const char* kQVDSSize = "QVDSSize";
inline constexpr const char* kQVDSValues = "QVDSValues";

inline constexpr const char* kQVFWRequestId = "QVFWRequestId";
inline constexpr const char* kQVFWMajor = "QVFWMajor";
inline constexpr const char* kQVFWMinor = "QVFWMinor";
inline constexpr const char* kQVFWRevision = "QVFWRevision";
inline constexpr const char* kQVFWBatteryMinimum = "QVFWBatteryMinimum";
inline constexpr const char* kQVFWImage = "QVFWImage";

inline constexpr const char* kQVFWRRequestId = "QVFWRRequestId";
inline constexpr const char* kQVFWRFlags = "QVFWRFlags";
inline constexpr const char* kQVFWRArmbandConfig = "QVFWRArmbandConfig";

// In the error of a failed processing call whose service answered: the HTTP
// status of its answer (absent when no answer came).
inline constexpr const char* kQVHTTPStatus = "QVHTTPStatus";
// In the user information of an armband error, true: another program holds
// the armband (its lock, or its port); the data read refused a data file
// larger than one read takes.
inline constexpr const char* kQVArmbandHeldElsewhere = "QVArmbandHeldElsewhere";
inline constexpr const char* kQVDataTooLarge = "QVDataTooLarge";
// In the error of a failed processing call whose service gave no HTTP
// answer: how it failed, one of the texts below.
inline constexpr const char* kQVNoAnswer = "QVNoAnswer";
// no connection was made (name lookup, connect, proxy, TLS handshake)
inline constexpr const char* kQVNoAnswerNoConnection = "noConnection";
// connected; the request moved too slowly to leave
inline constexpr const char* kQVNoAnswerRequestStalled = "requestStalled";
// connected; the connection was closed or reset before an answer
inline constexpr const char* kQVNoAnswerConnectionLost = "connectionLost";
// the request had left; no answer came in time
inline constexpr const char* kQVNoAnswerNoReplyInTime = "noReplyInTime";
// connected; what came back was no HTTP reply
inline constexpr const char* kQVNoAnswerNotHttp = "notHttp";
// the proxy refused the request, wanting a login (407; 401 or 403 of the
// proxy; a refused CONNECT): the service never saw it
inline constexpr const char* kQVNoAnswerProxyRefused = "proxyRefused";
// the server's certificate was refused: outside its validity period (as
// this computer's clock has it), or for another reason
inline constexpr const char* kQVNoAnswerCertificateOutOfDate = "certificateOutOfDate";
inline constexpr const char* kQVNoAnswerCertificateRefused = "certificateRefused";

// In the error of a daylight-saving change refused for lying before the
// data-processing service's clock: that clock's time and the change's, in
// seconds since 1970 UTC.
inline constexpr const char* kQVServiceTime = "QVServiceTime";
inline constexpr const char* kQVAdjustTime = "QVAdjustTime";

// Keys of the device information the registry keeps and posts.
inline constexpr const char* kQVDeviceId = "QVDeviceId";
inline constexpr const char* kQVDeviceType = "QVDeviceType";
inline constexpr const char* kQVDeviceFamily = "QVDeviceFamily";

// The registry's device notifications, posted with the device information.
inline constexpr const char* kQVArmbandSDKDeviceConnect = "QVArmbandSDKDeviceConnect";
inline constexpr const char* kQVArmbandSDKDeviceDisconnect = "QVArmbandSDKDeviceDisconnect";

#endif
