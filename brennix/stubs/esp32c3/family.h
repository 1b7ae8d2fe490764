/* ESP32-C3: RISC-V core; its ROM routines use our calling convention and are called directly. */
#define ROM_SPIFLASH_ERASE_SECTOR 0x40000128u
#define ROM_SPIFLASH_ERASE_BLOCK 0x40000124u
#define ROM_SPIFLASH_ERASE_CHIP 0x40000120u
#define ROM_SPIFLASH_WRITE 0x4000012cu
#define ROM_SPIFLASH_READ 0x40000130u
#define ROM_SPIFLASH_UNLOCK 0x40000140u
#define ROM_SPIFLASH_CONFIG_PARAM 0x40000134u
#define ROM_SPIFLASH_ATTACH 0x40000164u
#define ROM_EFUSE_GET_SPICONFIG 0x4000071cu
#define ROM_ETS_DELAY_US 0x40000050u
/* The ROM's encrypting flash write and the enable and disable routines that bracket it: the
   only way data passes through the flash controller's encryption. */
#define ROM_SPIFLASH_WRITE_ENCRYPTED 0x40000110u
#define ROM_SPIFLASH_WRITE_ENCRYPTED_ENABLE 0x40000118u
#define ROM_SPIFLASH_WRITE_ENCRYPTED_DISABLE 0x4000011cu

/* The SPI flash controller the ROM uses: read-status result and data registers. */
#define SPI_BASE 0x60002000u
#define SPI_RD_STATUS (SPI_BASE + 0x2Cu)
/* Bytes one page-program operation of the controller carries: W0 to W15. */
#define SPI_PROGRAM_MAX 64u
#define SPI_W0 (SPI_BASE + 0x58u)

#define UART_BASE 0x60000000u
#define UART_FIFO_ADDR 0x60000000u
#define UART_RX_COUNT(st) ((st) & 0x3FFu)
#define UART_TX_COUNT(st) (((st) >> 16) & 0x3FFu)
#define UART_TX_BUSY() ((REG(UART_BASE + 0x6Cu) >> 4) & 0xFu)
#define UART_TX_STATE_UNKNOWN 0
#define UART_CLKDIV_INT_MASK 0xFFFu
#define UART_HAS_FRACTION 1u
#define UART_AFTER_CLKDIV() (REG(UART_BASE + 0x80u) |= 0x80000000u)

#define RTC_WDT_BASE 0x60008000u
#define RTC_WDT_CONFIG0 0x90u
#define RTC_WDT_WPROTECT 0xA8u
#define RTC_SWD_CONF 0xACu
#define RTC_SWD_WPROTECT 0xB0u
#define TIMG0_BASE 0x6001F000u
#define TIMG_WDT_NEEDS_UPDATE 1
#define FAMILY_RUN_USER_CODE 0
/* Status bytes in the ROM loader's answers. */
#define FAMILY_ROM_STATUS_LEN 4u
