// Message schema of the data-processing service, read by soapcpp2 at build
// time. The namespace URIs written here are placeholders only: the client
// builds its namespace table at run time from the build settings, so the
// generated namespace map is never used.

//gsoap ns2 schema namespace: urn:qv-processing-schema
//gsoap ns2 schema elementForm: qualified
//gsoap ns2 schema attributeForm: unqualified
//gsoap ns3 schema namespace: urn:qv-processing-soap12-binding
//gsoap ns4 schema namespace: urn:qv-processing-soap11-binding

#import "stlvector.h"

class ns2__ServiceRequest {
  public:
    std::string licenseKey 1:1;
    int apiVersion 1:1;
    struct soap *soap;
};

class ns2__ServiceResponse {
  public:
    int responseCode 1:1;
    int responseTime 1:1;
    struct soap *soap;
};

class ns2__SubjectConfig {
  public:
    std::string subject 1:1;
    int dob 1:1;
    int inches 1:1;
    int pounds 1:1;
    int gender 1:1;
    int handed 1:1;
    int smoker 1:1;
    struct soap *soap;
};

class ns2__ArmbandConfig {
  public:
    std::string serial 1:1;
    int boardSeries 1:1;
    int major 1:1;
    int minor 1:1;
    int revision 1:1;
    int productCode 1:1;
    int batteryPercent 1:1;
    int memoryFree 1:1;
    int memoryTotal 1:1;
    int time 1:1;
    int referenceTime 1:1;
    int timezoneOffset 1:1;
    int capabilities 1:1;
    struct soap *soap;
};

class ns2__ChannelCalibration {
  public:
    std::string channelName 1:1;
    int input 1:1;
    int output 1:1;
    struct soap *soap;
};

class ns2__DataSeries {
  public:
    int start 1:1;
    int end 1:1;
    int period 1:1;
    int type 1:1;
    int size 1:1;
    int sessionNum 1:1;
    std::vector<double> values 0;
    struct soap *soap;
};

class _ns2__PingResponse : public ns2__ServiceResponse {
  public:
};

class _ns2__FirmwareRequest : public ns2__ServiceRequest {
  public:
    int requestId 1:1;
    int boardSeries 1:1;
    int major 1:1;
    int minor 1:1;
    int revision 1:1;
    int flags 1:1;
};

class _ns2__FirmwareResponse : public ns2__ServiceResponse {
  public:
    int requestId 1:1;
    int *boardSeries 0:1;
    int *major 0:1;
    int *minor 0:1;
    int *revision 0:1;
    std::string *firmwareImage 0:1;
};

class _ns2__ClearRequest : public ns2__ServiceRequest {
  public:
    int requestId 1:1;
    ns2__SubjectConfig *subjectConfig 1:1;
    ns2__ArmbandConfig *armbandConfig 1:1;
};

class _ns2__ClearResponse : public ns2__ServiceResponse {
  public:
    int requestId 1:1;
};

class _ns2__DataRequest : public ns2__ServiceRequest {
  public:
    int requestId 1:1;
    ns2__SubjectConfig *subjectConfig 1:1;
    ns2__ArmbandConfig *armbandConfig 1:1;
    std::vector<ns2__ChannelCalibration *> channelCalibration 0;
    std::string data 1:1;
    int calculations 1:1;
    std::string *diagnostics 0:1;
};

class _ns2__DataResponse : public ns2__ServiceResponse {
  public:
    int requestId 1:1;
    int *start 0:1;
    int *end 0:1;
    int *sessionCount 0:1;
    int *seriesCount 0:1;
    int calculations 1:1;
    std::vector<ns2__DataSeries *> series 0;
};

//gsoap ns3 service name: APIServiceSOAP12Binding
//gsoap ns3 service type: APIServicePortType
//gsoap ns3 service method-protocol: ping SOAP
//gsoap ns3 service method-style: ping document
//gsoap ns3 service method-encoding: ping literal
//gsoap ns3 service method-action: ping urn:ping
int __ns3__ping(_ns2__PingResponse *ns2__PingResponse);

//gsoap ns3 service method-style: processData document
//gsoap ns3 service method-encoding: processData literal
//gsoap ns3 service method-action: processData urn:processData
int __ns3__processData(_ns2__DataRequest *ns2__DataRequest, _ns2__DataResponse *ns2__DataResponse);

//gsoap ns3 service method-style: getFirmware document
//gsoap ns3 service method-encoding: getFirmware literal
//gsoap ns3 service method-action: getFirmware urn:getFirmware
int __ns3__getFirmware(_ns2__FirmwareRequest *ns2__FirmwareRequest, _ns2__FirmwareResponse *ns2__FirmwareResponse);

//gsoap ns3 service method-style: clearData document
//gsoap ns3 service method-encoding: clearData literal
//gsoap ns3 service method-action: clearData urn:clearData
int __ns3__clearData(_ns2__ClearRequest *ns2__ClearRequest, _ns2__ClearResponse *ns2__ClearResponse);

//gsoap ns4 service name: APIServiceSOAP11Binding
//gsoap ns4 service method-style: ping document
//gsoap ns4 service method-encoding: ping literal
//gsoap ns4 service method-action: ping urn:ping
int __ns4__ping(_ns2__PingResponse *ns2__PingResponse);

//gsoap ns4 service method-style: processData document
//gsoap ns4 service method-encoding: processData literal
//gsoap ns4 service method-action: processData urn:processData
int __ns4__processData(_ns2__DataRequest *ns2__DataRequest, _ns2__DataResponse *ns2__DataResponse);

//gsoap ns4 service method-style: getFirmware document
//gsoap ns4 service method-encoding: getFirmware literal
//gsoap ns4 service method-action: getFirmware urn:getFirmware
int __ns4__getFirmware(_ns2__FirmwareRequest *ns2__FirmwareRequest, _ns2__FirmwareResponse *ns2__FirmwareResponse);

//gsoap ns4 service method-style: clearData document
//gsoap ns4 service method-encoding: clearData literal
//gsoap ns4 service method-action: clearData urn:clearData
int __ns4__clearData(_ns2__ClearRequest *ns2__ClearRequest, _ns2__ClearResponse *ns2__ClearResponse);
