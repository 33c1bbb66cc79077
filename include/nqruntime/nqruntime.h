#pragma once

#include "nqruntime/accelerator.h"
#include "nqruntime/api.h"
#include "nqruntime/future.h"
#include "nqruntime/model.h"
#include "nqruntime/model_config.h"
#include "nqruntime/ndarray.h"
#include "nqruntime/npu_data.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"
