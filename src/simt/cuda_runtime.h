// The subset of the CUDA runtime API that stimfield uses, implemented on the
// host CPU by the simt library. Names, types and error codes follow the CUDA
// runtime's documented interface so that the same sources build for both.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#  define SIMT_API
#else
// Elsewhere than on Windows, the declarations below are marked with default visibility, so they
// stay exported from the shared library even when other symbols are hidden.
#  define SIMT_API __attribute__((visibility("default")))
#endif

// The codes carry explicit numbers with gaps, and errors.cpp looks them up by value, so a code
// must keep its number. cudaSuccess is 0, so `if (cudaError_t e = ...)` in the runtime's sources
// takes any nonzero code as a failure.
enum cudaError : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorIllegalState = 401,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorIllegalInstruction = 715,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotPermitted = 800,
    cudaErrorNotSupported = 801,
    cudaErrorStreamCaptureUnsupported = 900,
    cudaErrorStreamCaptureInvalidated = 901,
    cudaErrorStreamCaptureMerge = 902,
    cudaErrorStreamCaptureUnmatched = 903,
    cudaErrorStreamCaptureUnjoined = 904,
    cudaErrorStreamCaptureIsolation = 905,
    cudaErrorStreamCaptureImplicit = 906,
    cudaErrorCapturedEvent = 907,
    cudaErrorStreamCaptureWrongThread = 908,
    cudaErrorUnknown = 999,
};
// Gives the enum the cudaError_t name that every entry point below returns.
typedef enum cudaError cudaError_t;

// Copy directions by value. The runtime accepts cudaMemcpyKind as a parameter of both cudaMemcpy
// and cudaMemcpyAsync.
enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

// Capture modes passed to cudaStreamBeginCapture.
enum cudaStreamCaptureMode {
    cudaStreamCaptureModeGlobal = 0,
    cudaStreamCaptureModeThreadLocal = 1,
    cudaStreamCaptureModeRelaxed = 2,
};

// Capture states reported through cudaStreamIsCapturing.
enum cudaStreamCaptureStatus {
    cudaStreamCaptureStatusNone = 0,
    cudaStreamCaptureStatusActive = 1,
    cudaStreamCaptureStatusInvalidated = 2,
};

// Only these four attributes are declared. cudaDeviceGetAttribute in device.cpp answers exactly
// these and fails with cudaErrorInvalidValue for any other value cast to this type.
enum cudaDeviceAttr {
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrMaxSharedMemoryPerBlock = 8,
    cudaDevAttrWarpSize = 10,
    cudaDevAttrMultiProcessorCount = 16,
};

// Stream, event and host-allocation flags are bit values; the event flags 0x01 and 0x02 are
// distinct bits, so they can be combined with |.
#define cudaStreamDefault 0x00u
#define cudaStreamNonBlocking 0x01u
#define cudaEventDefault 0x00u
#define cudaEventBlockingSync 0x01u
#define cudaEventDisableTiming 0x02u
#define cudaHostAllocDefault 0x00u

// The handle structs stay incomplete, so callers hold only pointers they cannot dereference, and a
// stream, an event, a graph and an executable graph are distinct types that cannot be passed for
// one another.
struct CUstream_st;
struct CUevent_st;
struct CUgraph_st;
struct CUgraphExec_st;
typedef struct CUstream_st* cudaStream_t;
typedef struct CUevent_st* cudaEvent_t;
typedef struct CUgraph_st* cudaGraph_t;
typedef struct CUgraphExec_st* cudaGraphExec_t;

// The legacy default stream under its explicit name; 0 means the same.
#define cudaStreamLegacy ((cudaStream_t)0x1)

// A plain aggregate of three unsigned components.
struct uint3 {
    unsigned int x, y, z;
};

// Launch extents. The defaults make dim3(n) an n by 1 by 1 shape and dim3() a single unit.
struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    // Implicit conversion from uint3, paired with the conversion operator below, lets dim3 and
    // uint3 be used interchangeably.
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

// Errors
SIMT_API cudaError_t cudaGetLastError();
// Reports the same error as cudaGetLastError without resetting the thread's last error.
SIMT_API cudaError_t cudaPeekAtLastError();
// In errors.cpp, a code missing from the error table yields "unrecognized error code" from both
// this and cudaGetErrorName.
SIMT_API const char* cudaGetErrorString(cudaError_t error);
SIMT_API const char* cudaGetErrorName(cudaError_t error);

// Device
SIMT_API cudaError_t cudaGetDevice(int* device);
// The host runtime reports a single device, so the count is always 1.
SIMT_API cudaError_t cudaGetDeviceCount(int* count);
// Only device 0 is valid; any other ordinal fails with cudaErrorInvalidDevice.
SIMT_API cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
SIMT_API cudaError_t cudaDeviceSynchronize();

// Memory
SIMT_API cudaError_t cudaMalloc(void** ptr, size_t size);
SIMT_API cudaError_t cudaFree(void* ptr);
SIMT_API cudaError_t cudaMallocAsync(void** ptr, size_t size, cudaStream_t stream);
SIMT_API cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream);
SIMT_API cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int flags);
SIMT_API cudaError_t cudaMallocHost(void** ptr, size_t size);
SIMT_API cudaError_t cudaFreeHost(void* ptr);
SIMT_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
// Omitting the stream argument passes 0, the legacy default stream.
SIMT_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                                     cudaStream_t stream = 0);
SIMT_API cudaError_t cudaMemset(void* ptr, int value, size_t count);
// Omitting the stream argument passes 0, the legacy default stream.
SIMT_API cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream = 0);

// Streams
SIMT_API cudaError_t cudaStreamCreate(cudaStream_t* stream);
SIMT_API cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
SIMT_API cudaError_t cudaStreamDestroy(cudaStream_t stream);
SIMT_API cudaError_t cudaStreamSynchronize(cudaStream_t stream);
SIMT_API cudaError_t cudaStreamQuery(cudaStream_t stream);
// flags defaults to 0.
SIMT_API cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);
// Callback type for cudaLaunchHostFunc. It receives the userData pointer given at launch.
typedef void (*cudaHostFn_t)(void* userData);
SIMT_API cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData);

// Events
SIMT_API cudaError_t cudaEventCreate(cudaEvent_t* event);
SIMT_API cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
// Omitting the stream records on stream 0.
SIMT_API cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = 0);
SIMT_API cudaError_t cudaEventQuery(cudaEvent_t event);
SIMT_API cudaError_t cudaEventSynchronize(cudaEvent_t event);
SIMT_API cudaError_t cudaEventDestroy(cudaEvent_t event);

// Stream capture and graphs
SIMT_API cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode);
SIMT_API cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph);
SIMT_API cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* status);
// flags defaults to 0.
SIMT_API cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags = 0);
SIMT_API cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream);
SIMT_API cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec);
SIMT_API cudaError_t cudaGraphDestroy(cudaGraph_t graph);
