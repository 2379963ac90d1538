// The process-wide work-stealing worker pool.
#pragma once
