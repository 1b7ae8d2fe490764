/* ESP32-S2: LX7 core, windowed ROM. */
#define ROM_WINDOWED 1
#define ROM_SPIFLASH_ERASE_SECTOR 0x4001716cu
#define ROM_SPIFLASH_ERASE_BLOCK 0x4001710cu
#define ROM_SPIFLASH_ERASE_CHIP 0x400170ecu
#define ROM_SPIFLASH_WRITE 0x400171ccu
#define ROM_SPIFLASH_READ 0x4001728cu
#define ROM_SPIFLASH_UNLOCK 0x40016e88u
#define ROM_SPIFLASH_CONFIG_PARAM 0x40017500u
#define ROM_SPIFLASH_ATTACH 0x40017004u
#define ROM_EFUSE_GET_SPICONFIG 0x4000e4a0u
#define ROM_ETS_DELAY_US 0x4000d888u
/* The ROM's encrypting flash write and the enable and disable routines that bracket it: the
   only way data passes through the flash controller's encryption. */
#define ROM_SPIFLASH_WRITE_ENCRYPTED 0x400177e0u
#define ROM_SPIFLASH_WRITE_ENCRYPTED_ENABLE 0x40017678u
#define ROM_SPIFLASH_WRITE_ENCRYPTED_DISABLE 0x40017694u

/* The SPI flash controller the ROM uses: read-status result and data registers. */
#define SPI_BASE 0x3F402000u
#define SPI_RD_STATUS (SPI_BASE + 0x2Cu)
/* Bytes one page-program operation of the controller carries: W0 to W15. */
#define SPI_PROGRAM_MAX 64u
#define SPI_W0 (SPI_BASE + 0x58u)

#define UART_BASE 0x3F400000u
#define UART_FIFO_ADDR 0x60000000u
#define UART_RX_COUNT(st) ((st) & 0x3FFu)
#define UART_TX_COUNT(st) (((st) >> 16) & 0x3FFu)
#define UART_TX_BUSY() ((REG(UART_BASE + 0x68u) >> 4) & 0xFu)
#define UART_TX_STATE_UNKNOWN 0
#define UART_CLKDIV_INT_MASK 0xFFFFFu
#define UART_HAS_FRACTION 1u
#define UART_AFTER_CLKDIV() ((void)0)

#define RTC_WDT_BASE 0x3F408000u
#define RTC_WDT_CONFIG0 0x94u
#define RTC_WDT_WPROTECT 0xACu
#define RTC_SWD_CONF 0xB0u
#define RTC_SWD_WPROTECT 0xB4u
#define TIMG0_BASE 0x3F41F000u
#define FAMILY_RUN_USER_CODE 0
/* Status bytes in the ROM loader's answers. */
#define FAMILY_ROM_STATUS_LEN 4u
